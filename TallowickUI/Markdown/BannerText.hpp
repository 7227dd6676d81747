#pragma once

#include <string>
#include <string_view>

namespace tallowick {

// Plain text of a text with inline Markdown, for places that cannot show
// styles (tooltips, notification banners).
class BannerText {
public:
    // The text without emphasis, strikethrough and code markers, links
    // reduced to their text, blanks and line breaks kept; block syntax stays
    // as written. A text the reader cannot read comes back unchanged.
    static std::string plain(std::string_view text);
};

} // namespace tallowick
