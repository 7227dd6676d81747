/*
 * Checks MediaImages::choose, which turns a MediaRef and a dark flag into an ImageChoice that the
 * view can draw. A path becomes a file choice, marked animated by a .gif suffix. Appearance pairs
 * resolve to their light or dark member, and symbols carry a colour for the appearance and a
 * parsed effect. Whatever the view cannot draw comes back as a default-constructed ImageChoice.
 */
#include "TallowickUI/Media/MediaImages.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

// Builds a symbol reference with colour and effect absent by default, so each case passes only
// what it varies.
MediaRef symbol(std::string name, std::optional<ColorSpec> color = std::nullopt,
                std::optional<std::string> effect = std::nullopt) {
    return MediaRef::symbol(SymbolSpec{std::move(name), std::move(color), std::move(effect)});
}

TEST(MediaImages, GIFsAreKnownByTheirExtensionInAnyCase) {
    struct Case {
        const char* path;
        bool animated;
    };
    // Only the last suffix decides, compared without regard to case. So .gifx and .giff are not
    // GIFs, a name of gif with no dot is not one, b.jpg.gif is one, and a bare .gif counts.
    const Case cases[] = {
        {"/Library/spinner.gif", true}, {"/a/B.GIF", true},       {"/a/b.GiF", true},
        {"/a/b.gifx", false},           {"/a/b.giff", false},     {"/a/b.png", false},
        {"/a/gif", false},              {"/a/b.jpg.gif", true},   {".gif", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ImageChoice choice = MediaImages::choose(MediaRef::path(c.path), false);
        // Animated or not, every path gives a file choice, with the path passed through unchanged.
        EXPECT_EQ(choice.kind, ImageChoice::Kind::file);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.animated, c.animated);
    }
}

TEST(MediaImages, APairGivesTheMemberOfTheAppearance) {
    // The first member serves light and the second dark, and the two may be of different kinds.
    const MediaRef pair = MediaRef::appearance(MediaRef::path("/light.png"), symbol("moon"));
    EXPECT_EQ(MediaImages::choose(pair, false).kind, ImageChoice::Kind::file);
    EXPECT_EQ(MediaImages::choose(pair, false).path, "/light.png");
    EXPECT_EQ(MediaImages::choose(pair, true).kind, ImageChoice::Kind::symbol);
    EXPECT_EQ(MediaImages::choose(pair, true).symbol, "moon");

    // Pairs resolve recursively with the same flag, so light takes the light member at both levels
    // and dark takes the dark member at both levels.
    const MediaRef nested = MediaRef::appearance(
        MediaRef::appearance(MediaRef::path("/ll.png"), MediaRef::path("/ld.png")),
        MediaRef::appearance(MediaRef::path("/dl.png"), MediaRef::path("/dd.png")));
    EXPECT_EQ(MediaImages::choose(nested, false).path, "/ll.png");
    EXPECT_EQ(MediaImages::choose(nested, true).path, "/dd.png");
}

TEST(MediaImages, WhatTheViewCannotDrawIsThePlaceholder) {
    const auto url = URL::parse("https://example.org/logo.png");
    ASSERT_TRUE(url);
    const MediaRef refs[] = {
        MediaRef::remote(*url),
        MediaRef::inlineData(Bytes{0x89, 0x50}, "png"),
        // Not resolved here, even though both members could be drawn.
        MediaRef::withFallback("/exists.png", symbol("gear")),
        MediaRef::appearance(MediaRef::path("/light.png"), MediaRef::remote(*url)),
    };
    for (const MediaRef& ref : refs) {
        // The element's distance from the array's start gives its index, which names the case.
        SCOPED_TRACE(&ref - refs);
        EXPECT_EQ(MediaImages::choose(ref, true), ImageChoice{});
    }
    // The pair with a remote dark member still gives its light file, since only the member chosen
    // for the appearance has to be drawable.
    EXPECT_EQ(MediaImages::choose(refs[3], false).kind, ImageChoice::Kind::file);
}

TEST(MediaImages, SymbolColoursFollowTheAppearance) {
    using RGBA = std::array<double, 4>;
    struct Case {
        const char* what;
        std::optional<ColorSpec> color;
        std::optional<RGBA> light;
        std::optional<RGBA> dark;
    };
    const RGBA red{1, 0, 0, 1};
    const RGBA green{0, 1, 0, 1};
    // Colours are RGBA components from 0 to 1, and an absent colour means the symbol has no colour
    // of its own. Hex text is trimmed and may leave out the #, and a fourth byte gives alpha:
    // 00ff0080 gives green at 128/255.
    const Case cases[] = {
        {"no colour: the tint", std::nullopt, std::nullopt, std::nullopt},
        {"light only serves both", ColorSpec{"#FF0000", std::nullopt}, red, red},
        {"a dark colour for dark", ColorSpec{"#FF0000", "#00FF00"}, red, green},
        {"alpha and blanks", ColorSpec{" 00ff0080 ", std::nullopt}, RGBA{0, 1, 0, 128 / 255.0}, RGBA{0, 1, 0, 128 / 255.0}},
        {"a colour name does not parse", ColorSpec{"red", std::nullopt}, std::nullopt, std::nullopt},
        // The dark text is taken when present, even when only the light one parses.
        {"an unparsable dark colour", ColorSpec{"#FF0000", "green"}, red, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MediaImages::choose(symbol("bell", c.color), false).color, c.light);
        EXPECT_EQ(MediaImages::choose(symbol("bell", c.color), true).color, c.dark);
    }
}

TEST(MediaImages, SymbolEffectsAreNamedInAnyCase) {
    struct Case {
        std::optional<std::string> name;
        SymbolEffect effect;
    };
    // Five names are recognised without regard to case. An unknown name such as spin, an empty
    // text or no name at all gives no effect.
    const Case cases[] = {
        {std::nullopt, SymbolEffect::none},  {"pulse", SymbolEffect::pulse},   {"PuLsE", SymbolEffect::pulse},
        {"BOUNCE", SymbolEffect::bounce},    {"breathe", SymbolEffect::breathe}, {"Wiggle", SymbolEffect::wiggle},
        {"rotate", SymbolEffect::rotate},    {"spin", SymbolEffect::none},     {"", SymbolEffect::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.value_or("(none)"));
        const ImageChoice choice = MediaImages::choose(symbol("bell", std::nullopt, c.name), false);
        EXPECT_EQ(choice.effect, c.effect);
        // The effect never changes the symbol's name.
        EXPECT_EQ(choice.symbol, "bell");
    }
}

} // namespace
} // namespace tallowick
