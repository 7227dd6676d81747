/*
 * Checks the inline Markdown reader: richTextOf must turn source into escaped rich text wrapped in
 * one pre-wrap span, read must return spans or refuse, and BannerText::plain must strip the
 * markers. Table tests pair each source with its expected output. The later tests feed long,
 * repeated or pseudo-random input and check refusal, acceptance, and that only the writer's own
 * tags appear in the output.
 */
#include "TallowickUI/Markdown/BannerText.hpp"
#include "TallowickUI/Markdown/InlineMarkdown.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

// Checks that the output opens with the pre-wrap span and ends with its closing tag, then returns
// what lies between them so cases can be written without the wrapper.
std::string rich(const char* source) {
    const std::string full = InlineMarkdown::richTextOf(source);
    const std::string open = "<span style=\"white-space:pre-wrap\">";
    const std::string close = "</span>";
    EXPECT_EQ(full.substr(0, open.size()), open);
    EXPECT_EQ(full.substr(full.size() - close.size()), close);
    // For example "hello world" comes back from richTextOf inside the span, and this returns just
    // "hello world".
    return full.substr(open.size(), full.size() - open.size() - close.size());
}

// One table row: a name for the trace, the input, and the expected output; BannerText cases reuse
// richText for their plain output.
struct Case {
    const char* what;
    const char* source;
    const char* richText;
};

TEST(InlineMarkdown, WritesEscapedRichText) {
    // Inline rules only: emphasis, strikethrough, code spans, links, autolinks, escapes, entities
    // and line breaks. Raw HTML and quotes are escaped, images keep only their description and
    // block syntax stays text; the link title is dropped from rich text.
    const Case cases[] = {
        {"plain text passes", "hello world", "hello world"},
        {"strong emphasis", "a **bold** b", "a <b>bold</b> b"},
        {"emphasis with underscores", "an _em_ word", "an <i>em</i> word"},
        {"intraword underscores stay", "snake_case_name", "snake_case_name"},
        {"intraword asterisks emphasise", "un*frigging*believable", "un<i>frigging</i>believable"},
        {"strong inside emphasis", "***both***", "<i><b>both</b></i>"},
        {"rule of three", "*foo**bar**baz*", "<i>foo<b>bar</b>baz</i>"},
        {"unmatched delimiters stay", "2 * 3 * 4", "2 * 3 * 4"},
        {"double tilde strikes", "~~gone~~", "<s>gone</s>"},
        {"single tilde pair strikes", "~gone~", "<s>gone</s>"},
        {"triple tildes never strike", "~~~x~~~", "~~~x~~~"},
        {"code span keeps markers", "`a *b* <c>`", "<code>a *b* &lt;c&gt;</code>"},
        {"code span strips one space each side", "`` `x` ``", "<code>`x`</code>"},
        {"unclosed backticks stay", "`open", "`open"},
        {"inline link", "[site](https://example.org)", "<a href=\"https://example.org\">site</a>"},
        {"link with title", "[t](https://e.org \"The title\")", "<a href=\"https://e.org\">t</a>"},
        {"link with angle destination", "[t](<a b>)", "<a href=\"a b\">t</a>"},
        {"emphasis inside a link", "[**b**](u)", "<a href=\"u\"><b>b</b></a>"},
        {"links do not nest", "[a [b](u) c](v)", "[a <a href=\"u\">b</a> c](v)"},
        {"a bracket without destination stays", "[not a link]", "[not a link]"},
        {"uri autolink", "<https://e.org/x>", "<a href=\"https://e.org/x\">https://e.org/x</a>"},
        {"email autolink", "<it@example.org>", "<a href=\"mailto:it@example.org\">it@example.org</a>"},
        {"backslash escapes", "\\*not\\* \\[x\\]", "*not* [x]"},
        {"entities decode and re-escape", "&amp; &lt; &#65; &#x42; &copy;", "&amp; &lt; A B \u00A9"},
        {"unknown entities stay", "&bogus; &#xZZ;", "&amp;bogus; &amp;#xZZ;"},
        {"line feeds become breaks", "one\ntwo", "one<br>two"},
        {"runs of spaces stay", "a    b", "a    b"},
        {"raw html is shown as text", "<img src=\"file:///etc/passwd\">",
         "&lt;img src=&quot;file:///etc/passwd&quot;&gt;"},
        {"an image shows only its description", "![logo](https://evil.example/x.png)", "logo"},
        {"quotes in a destination cannot leave the attribute", "[x](a\"onmouseover=b)",
         "<a href=\"a&quot;onmouseover=b\">x</a>"},
        {"block syntax is not read", "# not a heading", "# not a heading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rich(c.source), c.richText);
    }
}

TEST(InlineMarkdown, KeepsLinkTitleAndUrl) {
    // Backslash escapes inside the destination are removed, so "\(x\)" becomes "(x)", and the
    // single-quoted title is kept on the span even though rich text drops it.
    const auto spans = InlineMarkdown::read("[t](https://e.org/\\(x\\) 'tt')");
    ASSERT_TRUE(spans);
    ASSERT_EQ(spans->size(), 1u);
    EXPECT_EQ((*spans)[0].kind, InlineSpan::Kind::link);
    EXPECT_EQ((*spans)[0].url, "https://e.org/(x)");
    EXPECT_EQ((*spans)[0].title, "tt");
}

TEST(InlineMarkdown, RefusesWhatItCannotRead) {
    // A byte that is not valid UTF-8 makes read return an empty result instead of spans.
    EXPECT_FALSE(InlineMarkdown::read("bad \xFF byte"));
    // Hostile nesting is refused instead of building a deep tree.
    std::string deep;
    // 200 openers, then "x", then 200 closers: the nesting would be 200 deep, and read must refuse
    // it.
    for (int i = 0; i < 200; ++i)
        deep += "*a ";
    deep += "x";
    for (int i = 0; i < 200; ++i)
        deep += " a*";
    EXPECT_FALSE(InlineMarkdown::read(deep));
    // A refused text is still shown, escaped.
    EXPECT_EQ(rich("<b>\xFF"), "&lt;b&gt;\xFF");
}

TEST(InlineMarkdown, HandlesLongDelimiterRuns) {
    // Many unmatched delimiters must not blow up.
    std::string text(100000, '*');
    text += " and ";
    text += std::string(100000, '_');
    ASSERT_TRUE(InlineMarkdown::read(text));
    // 50000 opening then 50000 closing brackets form no link, so BannerText::plain must return
    // them unchanged.
    std::string brackets(50000, '[');
    brackets += std::string(50000, ']');
    EXPECT_EQ(BannerText::plain(brackets), brackets);
}

// BannerText::plain keeps the text and drops the inline markers; line breaks and block syntax
// stay, and unreadable input comes back exactly as given.
TEST(BannerText, ReducesInlineMarkdownToPlainText) {
    const Case cases[] = {
        {"text without markdown is unchanged", "Restart today, please.", "Restart today, please."},
        {"strong emphasis loses its asterisks", "Save **now**", "Save now"},
        {"a link becomes its text", "See [the guide](https://e.org/guide)", "See the guide"},
        {"two lines keep their break", "one\ntwo", "one\ntwo"},
        {"block syntax stays", "# Title", "# Title"},
        {"code and strikethrough lose markers", "`cmd` ~~old~~ _new_", "cmd old new"},
        {"unreadable text comes back as given", "\xFFraw **x**", "\xFFraw **x**"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BannerText::plain(c.source), c.richText);
    }
}

} // namespace
} // namespace tallowick

namespace tallowick {
namespace {

// Each piece is repeated until the text reaches at least 60000 bytes, and read must still accept
// the result.
TEST(InlineMarkdown, StaysLinearOnHostilePatterns) {
    // Patterns that make naive readers rescan the rest of the text.
    const std::string pieces[] = {"<", "](x", "[", "`", "](<", "](x \"", "&#", "\\"};
    for (const std::string& piece : pieces) {
        SCOPED_TRACE(piece);
        std::string text;
        while (text.size() < 60000)
            text += piece;
        EXPECT_TRUE(InlineMarkdown::read(text));
    }
}

// 3000 rounds of inputs up to 39 characters from the Markdown punctuation alphabet; every '<' in
// the output must begin one of the tags listed below, so any '<' from the input must have been
// escaped.
TEST(InlineMarkdown, RandomTextNeverBreaksTheRichText) {
    // Whatever the input, the rich text holds only our own tags.
    const std::string alphabet = "*_~`[]()<>!&#;\\ \nab:/\"'";
    unsigned seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // The length comes from the seed before it advances, and the extra advance after the loop
        // makes the next round's length differ from this one's.
        const int length = static_cast<int>(seed % 40);
        for (int i = 0; i < length; ++i) {
            // A linear congruential step; bits 16 and up pick the character, since the low bits of
            // such a generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % alphabet.size()];
        }
        seed = seed * 1103515245u + 12345u;
        const std::string html = InlineMarkdown::richTextOf(text);
        for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
            const std::string_view tag = std::string_view(html).substr(at);
            const bool known = tag.starts_with("<b>") || tag.starts_with("</b>") || tag.starts_with("<i>") ||
                               tag.starts_with("</i>") || tag.starts_with("<s>") || tag.starts_with("</s>") ||
                               tag.starts_with("<code>") || tag.starts_with("</code>") ||
                               tag.starts_with("<a href=\"") || tag.starts_with("</a>") ||
                               tag.starts_with("<br>") || tag.starts_with("<span style=") ||
                               tag.starts_with("</span>");
            ASSERT_TRUE(known) << text << " -> " << html;
        }
    }
}

} // namespace
} // namespace tallowick
