#pragma once

// SF Symbol names drawn with the Material Icons font. Dialogs name symbols
// the way the original platform does ("exclamationmark.triangle"); this table
// maps the names administrators use to a glyph of the font. Names are looked
// up exactly as written; a name outside the table has no glyph.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowick {

struct SymbolGlyph {
    std::string_view name;          // the SF Symbol name
    std::string_view materialName;  // the Material Icons ligature of the glyph
    char32_t codepoint = 0;         // the glyph's private-use code point
};

enum class SymbolEffect { none, pulse, bounce, breathe, wiggle, rotate };

class SymbolTable {
public:
    static std::optional<SymbolGlyph> lookup(std::string_view name);

    // Every entry, sorted by name.
    static std::span<const SymbolGlyph> all();

    // The glyph of a name as UTF-8 text, empty when the name is unknown.
    static std::string glyphText(std::string_view name);

    // What a screen reader says for a symbol shown on its own: the usual
    // meaning of the common dialog symbols ("Warning", "Information"),
    // else the words of its glyph's name ("Settings input antenna"); empty
    // for a name outside the table.
    static std::string description(std::string_view name);

    // The effect an effect name asks for, compared without regard to case;
    // none for no name or a name outside the five.
    static SymbolEffect effect(std::optional<std::string_view> name);

    // The family name the glyphs are drawn with.
    static constexpr std::string_view fontFamily = "Material Icons";
    static constexpr std::string_view fontPath =
        "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
};

} // namespace tallowick
