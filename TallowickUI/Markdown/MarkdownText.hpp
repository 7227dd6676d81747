#pragma once

// The block structure of administrator text: a deliberately small,
// line-oriented reading of Markdown (headings, bullet and numbered lists,
// quotes, rules, paragraphs). Everything else is paragraph text whose inline
// Markdown is read when it is drawn (InlineMarkdown). The parser knows
// nothing of Qt; MarkdownText.qml draws its result.

#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

class MarkdownText {
public:
    struct Block {
        enum class Kind { heading, bullet, numbered, quote, rule, paragraph };

        Kind kind = Kind::paragraph;
        int level = 0;                   // heading: 1 to 6
        std::string text;                // heading, quote, paragraph
        std::vector<std::string> items;  // bullet, numbered (numbers removed)

        bool operator==(const Block&) const = default;

        static Block heading(int level, std::string text);
        static Block bullet(std::vector<std::string> items);
        static Block numbered(std::vector<std::string> items);
        static Block quote(std::string text);
        static Block rule();
        static Block paragraph(std::string text);
    };

    // Splits the source into blocks. Never fails; blank input gives none.
    static std::vector<Block> parse(std::string_view source);
};

} // namespace tallowick
