// Any text an administrator writes is read into blocks and inline spans
// without a crash or a hang, and the rich text made of it holds no tag but
// the few the reader writes itself: text can never become markup that loads
// a file or reaches the network.
#include "TallowickUI/Markdown/BannerText.hpp"
#include "TallowickUI/Markdown/InlineMarkdown.hpp"
#include "TallowickUI/Markdown/MarkdownText.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

// Every "<" opens one of the writer's own tags; an <a> carries only href.
void checkTags(std::string_view html) {
    static constexpr std::array<std::string_view, 12> allowed = {
        "<b>", "</b>", "<i>", "</i>", "<s>", "</s>", "<code>", "</code>", "<br>", "</a>",
        "<span style=\"white-space:pre-wrap\">", "</span>",
    };
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        bool known = false;
        for (std::string_view tag : allowed)
            known = known || startsWith(html, at, tag);
        if (!known && startsWith(html, at, "<a href=\"")) {
            const std::size_t end = html.find('"', at + 9);
            known = end != std::string_view::npos && startsWith(html, end, "\">");
            // The destination is escaped: it holds no markup of its own.
            const std::string_view href = html.substr(at + 9, end - at - 9);
            known = known && href.find_first_of("<>") == std::string_view::npos;
        }
        if (!known)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using tallowick::MarkdownText;
    for (const MarkdownText::Block& block : MarkdownText::parse(text)) {
        checkTags(tallowick::InlineMarkdown::richTextOf(block.text));
        for (const std::string& item : block.items)
            checkTags(tallowick::InlineMarkdown::richTextOf(item));
    }
    if (const auto spans = tallowick::InlineMarkdown::read(text)) {
        checkTags(tallowick::InlineMarkdown::toRichText(*spans));
        (void)tallowick::InlineMarkdown::toPlain(*spans);
    }
    (void)tallowick::BannerText::plain(text);
    return 0;
}
