/*
 * Checks MarkdownText::parse against a table of sources and the exact block lists they must give,
 * covering headings, bullet and numbered lists, quotes, rules, paragraphs, line breaks, trimming
 * and empty input; a last test shows that bytes that are not UTF-8 pass into the text unchanged.
 * Each case's description goes into SCOPED_TRACE, so a failing comparison names the rule it broke.
 */
#include "TallowickUI/Markdown/MarkdownText.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using Block = MarkdownText::Block;
using Blocks = std::vector<Block>;

// One table row: the description shown in the failure trace, the input, and the whole list of
// blocks parse must return.
struct MarkdownCase {
    const char* what;
    const char* source;
    Blocks expected;
};

TEST(MarkdownText, ParsesTheLineRules) {
    // Worked cases: "#  Title" drops only the first blank after the sign, giving heading text "
    // Title"; "3. x" and "7. y" keep only "x" and "y"; "- - -" reads as a bullet with text "- -",
    // not as a rule.
    const MarkdownCase cases[] = {
        {"heading levels follow the run of number signs", "# One\n## Two\n### Three\n###### Six",
         {Block::heading(1, "One"), Block::heading(2, "Two"), Block::heading(3, "Three"), Block::heading(6, "Six")}},
        {"seven number signs are paragraph text", "####### Seven", {Block::paragraph("####### Seven")}},
        {"a number sign before a word is paragraph text", "#tag", {Block::paragraph("#tag")}},
        {"a lone number sign is paragraph text", "#", {Block::paragraph("#")}},
        {"a second blank belongs to the heading text", "#  Title", {Block::heading(1, " Title")}},
        {"mixed bullet markers make one list", "- a\n* b\n+ c", {Block::bullet({"a", "b", "c"})}},
        {"a blank line splits lists", "- a\n\n- b", {Block::bullet({"a"}), Block::bullet({"b"})}},
        {"a plain line after a bullet starts a paragraph", "- a\nplain",
         {Block::bullet({"a"}), Block::paragraph("plain")}},
        {"indentation is removed from bullets", "  - a", {Block::bullet({"a"})}},
        {"numbered lines lose their numbers", "3. x\n7. y", {Block::numbered({"x", "y"})}},
        {"a number and full stop before text is a paragraph", "1.x", {Block::paragraph("1.x")}},
        {"a closing parenthesis does not number", "1) x", {Block::paragraph("1) x")}},
        {"a full stop without a number is a paragraph", ". x", {Block::paragraph(". x")}},
        {"a decimal number is a paragraph", "3.5 apples", {Block::paragraph("3.5 apples")}},
        {"other numeric characters number a line", "\u0663. x", {Block::numbered({"x"})}},
        {"each quote line is its own block", "> a\n> b", {Block::quote("a"), Block::quote("b")}},
        {"a greater-than sign before text is a paragraph", ">a", {Block::paragraph(">a")}},
        {"three hyphens make a rule", "---", {Block::rule()}},
        {"three asterisks with blanks around make a rule", "  ***  ", {Block::rule()}},
        {"three underscores are text", "___", {Block::paragraph("___")}},
        {"spaced hyphens are a bullet item", "- - -", {Block::bullet({"- -"})}},
        {"four hyphens are text", "----", {Block::paragraph("----")}},
        {"plain lines join with a line feed", "one\ntwo", {Block::paragraph("one\ntwo")}},
        {"carriage return and line feed break like a line feed", "one\r\ntwo", {Block::paragraph("one\ntwo")}},
        {"a lone carriage return is no break", "one\rtwo", {Block::paragraph("one\rtwo")}},
        {"several blank lines give nothing more", "a\n\n\n\nb", {Block::paragraph("a"), Block::paragraph("b")}},
        {"a paragraph is flushed before a list", "text\n- a", {Block::paragraph("text"), Block::bullet({"a"})}},
        {"a paragraph is flushed before a numbered list", "text\n1. a",
         {Block::paragraph("text"), Block::numbered({"a"})}},
        {"bullets are flushed before numbered items", "- a\n1. b", {Block::bullet({"a"}), Block::numbered({"b"})}},
        {"a heading ends a paragraph", "a\n# H\nb", {Block::paragraph("a"), Block::heading(1, "H"), Block::paragraph("b")}},
        {"tabs and no-break spaces are trimmed", "\t\u00A0text\u3000", {Block::paragraph("text")}},
        {"setext underlines stay text", "Title\n=====", {Block::paragraph("Title\n=====")}},
        {"fenced code stays text", "```\ncode\n```", {Block::paragraph("```\ncode\n```")}},
        {"the empty text gives no blocks", "", {}},
        {"blanks only give no blocks", "  \t \n   ", {}},
    };
    for (const MarkdownCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole block list is compared, so an extra, missing or reordered block fails just as
        // a wrong text does.
        EXPECT_EQ(MarkdownText::parse(c.source), c.expected);
    }
}

TEST(MarkdownText, SurvivesBrokenUtf8) {
    // Bytes that are not UTF-8 are kept as text; nothing is dropped.
    const Blocks blocks = MarkdownText::parse("\xFF\xFE text \xC3");
    // ASSERT stops the test before blocks[0] is read if parse gave no block.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].text, "\xFF\xFE text \xC3");
}

} // namespace
} // namespace tallowick
