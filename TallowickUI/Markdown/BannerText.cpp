/*
 * Turns inline Markdown into unstyled text by reading it into spans and flattening them, or
 * returns the input unchanged.
 */
#include "TallowickUI/Markdown/BannerText.hpp"

#include "TallowickUI/Markdown/InlineMarkdown.hpp"

namespace tallowick {

std::string BannerText::plain(std::string_view text) {
    if (auto spans = InlineMarkdown::read(text))
        return InlineMarkdown::toPlain(*spans);
    return std::string(text);
}

} // namespace tallowick
