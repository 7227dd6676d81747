#pragma once

// What an image of a dialog draws, decided before any view exists: the
// member of a light/dark pair for the current appearance, a local file
// (animated when its name ends in ".gif" in any case), an SF Symbol with its
// colour and effect, or the neutral placeholder for anything else. Remote
// and inline references have been turned into files by the media cache
// before a dialog gets here; one that has not is drawn as the placeholder.

#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickUI/Media/SymbolTable.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

struct ImageChoice {
    enum class Kind { file, symbol, placeholder };

    Kind kind = Kind::placeholder;
    std::string path;       // file
    bool animated = false;  // file: played unless motion is reduced
    std::string symbol;     // symbol: the name as written
    // symbol: sRGB red, green, blue, alpha in 0...1; none draws in the tint
    // (hierarchical) instead of this colour (monochrome).
    std::optional<std::array<double, 4>> color;
    SymbolEffect effect = SymbolEffect::none;  // symbol

    bool operator==(const ImageChoice&) const = default;
};

class MediaImages {
public:
    // Never fails: what cannot be drawn is the placeholder.
    static ImageChoice choose(const MediaRef& ref, bool dark);

    // A GIF by its name: the extension "gif" in any case.
    static bool isGifPath(std::string_view path);
};

} // namespace tallowick
