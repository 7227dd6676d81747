/*
 * Tests the text helpers for case mapping, white space, folded comparison, UTF-8/UTF-16 conversion
 * and code-point prefixes against ICU's answers under the root locale. The Kit's functions must
 * match ICU's UnicodeString results for non-ASCII, ill-formed and growing input. Their ASCII
 * shortcuts must match ICU character by character.
 */
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/UTF16.hpp"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tallowick {
namespace {

TEST(TextCase, FoldsWholeTextWithoutTrimming)
{
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"OpenUrl", "openurl", "OPENURL"},
        {"NETWOR\u212ACHANGE", "networkchange", "NETWOR\u212ACHANGE"},
        {" Logon ", " logon ", " LOGON "},
        {"Stra\u00DFe", "stra\u00DFe", "STRASSE"},
        {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
    }
}

std::string icuLower(const std::string& text)
{
    std::string out;
    // Uses the root locale, so no language-specific rules apply.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string icuUpper(const std::string& text)
{
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The Kit maps and converts with ICU's C functions (which the tool takes
// from the shared ICU); they must give what ICU's strings give, ill-formed
// bytes, lone surrogates and growing mappings included.
TEST(TextCase, CFunctionsGiveICUStringsAnswers)
{
    // Ill-formed UTF-8, such as cut sequences, encoded surrogates and overlong forms, is included.
    // The functions' handling of bad bytes must then match ICU's exactly.
    const std::string texts[] = {
        "Stra\u00DFe \u0130stanbul \u1E9E \u212A \uFB03",
        "\xC3\x28 half \xE2\x82 cut \xF0\x9F\x91 \xFF\xFE",
        "\xED\xA0\x80 encoded surrogate, \xC0\xAF overlong",
        "\U0001F44D\U0001F3FD \u0391\u03A3 \u0586\u0587",
        std::string("nul\0inside", 11),
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lowercased(text), icuLower(text));
        EXPECT_EQ(uppercased(text), icuUpper(text));
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
        const std::u16string converted = utf16(text);
        EXPECT_EQ(converted, std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length())));
        std::string back;
        unicode.toUTF8String(back);
        EXPECT_EQ(utf8(converted), back);
    }
    // Unpaired surrogates have no UTF-8 form, so the conversion must produce whatever ICU writes
    // for them.
    const char16_t loneSurrogates[] = {u'a', 0xD800, u'b', 0xDC00};
    const icu::UnicodeString lone(loneSurrogates, 4);
    std::string expected;
    lone.toUTF8String(expected);
    EXPECT_EQ(utf8(std::u16string_view(loneSurrogates, 4)), expected);
}

// ASCII text never reaches ICU; every ASCII character must get ICU's answer
// all the same, alone and beside others.
TEST(TextCase, ASCIIShortcutsGiveICUsAnswers)
{
    std::string all;
    // Checks each of the 128 ASCII code points alone, while all gathers them so that the whole run
    // is checked too.
    for (char32_t c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        all += one;
        SCOPED_TRACE(static_cast<int>(c));
        EXPECT_EQ(lowercased(one), icuLower(one));
        EXPECT_EQ(uppercased(one), icuUpper(one));
        EXPECT_EQ(isWhiteSpace(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))));
        EXPECT_EQ(isBlank(one), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))));
        EXPECT_EQ(withoutWhiteSpace(one), u_isUWhiteSpace(static_cast<UChar32>(c)) ? "" : one);
        EXPECT_EQ(foldedEquals(one, icuLower(one)), true);
    }
    EXPECT_EQ(lowercased(all), icuLower(all));
    EXPECT_EQ(uppercased(all), icuUpper(all));
}

TEST(TextCase, WhiteSpaceIsUnicodesAndIllFormedBytesAreContent)
{
    struct Case {
        const char* what;
        std::string text;
        bool blank;
        std::string withoutWhiteSpace;
    };
    // Information separators 0x1C to 0x1F lack Unicode's White_Space property, so they count as
    // content. A stray continuation byte is kept while the spaces around it are removed.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ASCII blanks and line breaks", " \t\r\n\v\f", true, ""},
        {"next line and no-break space", "\u0085\u00A0", true, ""},
        {"ideographic space around a letter", "\u3000a\u3000", false, "a"},
        {"information separators are not white space", "\x1C\x1F", false, "\x1C\x1F"},
        {"a stray continuation byte", " \x80 ", false, "\x80"},
        {"a word with a no-break space", "A\u00A0B", false, "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isBlank(c.text), c.blank);
        EXPECT_EQ(withoutWhiteSpace(c.text), c.withoutWhiteSpace);
    }
}

TEST(TextCase, FoldedComparisonMatchesFullLowerCasing)
{
    EXPECT_TRUE(foldedEquals("OpenURL", "openurl"));
    EXPECT_TRUE(foldedEquals("openurl", "OpenURL"));
    // The Kelvin sign lowers to k, so it compares equal to k.
    EXPECT_TRUE(foldedEquals("NETWOR\u212ACHANGE", "networkChange"));
    EXPECT_FALSE(foldedEquals("network", "networkChange"));
    EXPECT_FALSE(foldedEquals("n\u00E9twork", "network"));
}

TEST(TextCase, FirstCodePointsCountCodePointsNotBytes)
{
    // Counts code points, not bytes: two of é, t, é take three bytes, and one emoji takes four. A
    // count beyond the text's length returns the text whole.
    EXPECT_EQ(firstCodePoints("de-CH", 2), "de");
    EXPECT_EQ(firstCodePoints("\u00E9t\u00E9", 2), "\u00E9t");
    EXPECT_EQ(firstCodePoints("\U0001F600x", 1), "\U0001F600");
    EXPECT_EQ(firstCodePoints("a", 2), "a");
    EXPECT_EQ(firstCodePoints("", 2), "");
}

} // namespace
} // namespace tallowick
