/*
 * Checks the glyph table that maps symbol names to icon-font code points. It reads the font's own
 * style sheet from the system and requires every table entry to name a glyph there with the same
 * code point. It pins the code points of the names dialogs use, checks that names are looked up
 * exactly, and checks that effect names are read without regard to case.
 */
#include "TallowickUI/Media/SymbolTable.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace tallowick {
namespace {

// The font package ships the code point of every glyph name in a style
// sheet; the table must agree with it, or symbols would draw the wrong glyph.
std::map<std::string, char32_t> fontCodepoints() {
    // When the style sheet is absent the stream reads nothing, the map comes back empty, and the
    // size check in the test below reports it rather than every lookup failing.
    std::ifstream css("/usr/share/fonts-material-design-icons-iconfont/css/material-design-icons.css");
    std::stringstream text;
    text << css.rdbuf();
    const std::string content = text.str();
    std::map<std::string, char32_t> out;
    // Capture 1 is the glyph name and capture 2 the hex digits after the backslash: a rule such as
    // .material-icons.abc:before { content: "\1a2b" gives abc mapped to 0x1A2B.
    const std::regex rule(R"re(\.material-icons\.([a-z0-9_]+):before\s*\{\s*content:\s*"\\([0-9a-f]+)")re");
    // A name that appears in more than one rule keeps the code point of its last rule.
    for (auto it = std::sregex_iterator(content.begin(), content.end(), rule); it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = static_cast<char32_t>(std::stoul((*it)[2], nullptr, 16));
    return out;
}

TEST(SymbolTable, AgreesWithTheFontsOwnTable) {
    const auto codepoints = fontCodepoints();
    // The threshold separates a real style sheet from a missing or truncated one, so the loop
    // below runs only against a full table.
    ASSERT_GT(codepoints.size(), 2000u) << "the Material Icons style sheet is missing";
    for (const SymbolGlyph& glyph : SymbolTable::all()) {
        SCOPED_TRACE(std::string(glyph.name));
        // The table is checked by the font's own name for each entry, not by the symbol name
        // callers use; the symbol name only labels a failure.
        const auto found = codepoints.find(std::string(glyph.materialName));
        ASSERT_NE(found, codepoints.end());
        EXPECT_EQ(found->second, glyph.codepoint);
    }
}

// Pins exact code points so that a change to any of these entries shows up here, even if it still
// agrees with the font.
TEST(SymbolTable, MapsTheNamesDialogsUse) {
    const struct {
        const char* name;
        char32_t codepoint;
    } cases[] = {
        {"photo", 0xE3F4},
        {"exclamationmark.triangle", 0xF083},
        {"exclamationmark.circle.fill", 0xE000},
        {"info.circle", 0xE88F},
        {"timer", 0xE425},
        {"gear", 0xE8B8},
        {"lock", 0xE899},
        {"lock.fill", 0xE897},
        {"checkmark.circle", 0xE92D},
        {"checkmark.circle.fill", 0xE86C},
        {"xmark.circle", 0xE888},
        {"xmark.circle.fill", 0xE5C9},
        {"bell", 0xE7F5},
        {"bell.fill", 0xE7F4},
        {"calendar", 0xE935},
        {"clock", 0xE8B5},
        {"arrow.clockwise", 0xE5D5},
        {"power", 0xE8AC},
        {"trash", 0xE92E},
        {"envelope", 0xE0E1},
        {"questionmark.circle", 0xE8FD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto glyph = SymbolTable::lookup(c.name);
        ASSERT_TRUE(glyph);
        EXPECT_EQ(glyph->codepoint, c.codepoint);
    }
}

// Lookup is case-sensitive: "Photo" misses although "photo" is in the table, and the empty name
// misses too.
TEST(SymbolTable, LooksNamesUpExactly) {
    EXPECT_FALSE(SymbolTable::lookup("Photo"));
    EXPECT_FALSE(SymbolTable::lookup("no.such.symbol"));
    EXPECT_FALSE(SymbolTable::lookup(""));
    // glyphText gives the empty string for an unknown name rather than failing, and for a known
    // name gives just its glyph's character.
    EXPECT_EQ(SymbolTable::glyphText("nosuchglyph"), "");
    EXPECT_EQ(SymbolTable::glyphText("gear"), "\uE8B8");
}

TEST(SymbolTable, ReadsEffectNamesWithoutCase) {
    const struct {
        std::optional<std::string_view> name;
        SymbolEffect effect;
    } cases[] = {
        {"pulse", SymbolEffect::pulse},   {"PuLsE", SymbolEffect::pulse},   {"bounce", SymbolEffect::bounce},
        {"Breathe", SymbolEffect::breathe}, {"WIGGLE", SymbolEffect::wiggle}, {"rotate", SymbolEffect::rotate},
        {"spin", SymbolEffect::none},     {"", SymbolEffect::none},         {std::nullopt, SymbolEffect::none},
    };
    // Effect names match in any case; an unknown name, an empty one and no name at all all give
    // none.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.value_or("(none)")));
        EXPECT_EQ(SymbolTable::effect(c.name), c.effect);
    }
}

} // namespace
} // namespace tallowick
