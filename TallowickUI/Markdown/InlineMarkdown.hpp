#pragma once

// The reader of inline Markdown inside one block of administrator text:
// emphasis, strong emphasis, strikethrough, code spans and links, with every
// blank and line feed of the source kept. Block syntax means nothing here.
//
// The reader builds a small span tree that two writers turn into plain text
// (tooltips, banners) or into escaped rich text for Qt's text items. The rich
// text is built from escaped text and a fixed set of tags, so nothing an
// administrator writes can become markup that loads a file or reaches the
// network (an image becomes its description, raw HTML stays visible text).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct InlineSpan {
    enum class Kind { text, emphasis, strong, strikethrough, code, link };

    Kind kind = Kind::text;
    std::string text;                   // text and code: the characters shown
    std::string url;                    // link: the destination as written (escapes resolved)
    std::string title;                  // link: the optional title
    std::vector<InlineSpan> children;   // emphasis, strong, strikethrough, link

    bool operator==(const InlineSpan&) const = default;
};

// A link of a text read by InlineMarkdown: its text, its destination, and
// where its text stands in the plain text of the spans (byte offsets).
struct InlineLink {
    std::string text;
    std::string url;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const InlineLink&) const = default;
};

class InlineMarkdown {
public:
    // Reads one block text. None when the text cannot be read (it is not
    // valid UTF-8, or its emphasis nests deeper than a sane document does);
    // callers then show the text verbatim.
    static std::optional<std::vector<InlineSpan>> read(std::string_view text);

    // The characters of the spans without any markers; link texts stay,
    // their destinations go.
    static std::string toPlain(const std::vector<InlineSpan>& spans);

    // The links among the spans, in reading order, placed in toPlain's text
    // (screen readers offer them apart from the text around them).
    static std::vector<InlineLink> linksOf(const std::vector<InlineSpan>& spans);

    // Escaped rich text for a Qt text item: only <b>, <i>, <s>, <code>,
    // <a href>, <br> and one <span style="white-space:pre-wrap"> around it all.
    static std::string toRichText(const std::vector<InlineSpan>& spans);

    // Rich text of a block: the spans when the text reads, else the text
    // itself, escaped.
    static std::string richTextOf(std::string_view text);

    // Escapes &, <, >, " and ' for HTML text and attribute values.
    static std::string escapeHtml(std::string_view text);

    // How deep emphasis, strikethrough and links may nest before the reader
    // gives up on a text.
    static constexpr int maximumNesting = 48;
};

} // namespace tallowick
