/*
 * Checks how the view environment turns a branding's light and dark colour strings into the accent
 * it reports for each colour scheme, and that setting the same accent twice emits themeChanged
 * once.
 */
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"

#include "TallowickKit/Model/Primitives.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

TEST(ViewEnvironment, TheBrandingsAccentFollowsTheColourScheme) {
    const QColor red(255, 0, 0);
    const QColor green(0, 255, 0);
    const QColor lightDefault = ViewEnvironment::defaultAccent(false);
    const QColor darkDefault = ViewEnvironment::defaultAccent(true);
    struct Case {
        const char* what;
        std::optional<ColorSpec> color;
        QColor light;
        QColor dark;
    };
    const Case cases[] = {
        {"no accent colour", std::nullopt, lightDefault, darkDefault},
        {"light and dark", ColorSpec{"#FF0000", "#00FF00"}, red, green},
        {"light only serves both", ColorSpec{"ff0000", std::nullopt}, red, red},
        {"five digits do not parse", ColorSpec{"#FFFFF", "#00FF00"}, lightDefault, green},
        {"an unparsable dark colour", ColorSpec{"#FF0000", "green"}, red, darkDefault},
        {"with alpha", ColorSpec{"#FF000080", std::nullopt}, QColor(255, 0, 0, 128), QColor(255, 0, 0, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViewEnvironment env;
        // Setting a full pair first shows that the next call replaces both sides; with "light only
        // serves both", dark reads red, not #654321.
        env.setAccentColor(ColorSpec{"#123456", "#654321"});  // replaced, not merged
        env.setAccentColor(c.color);
        // Comparing rgba() includes alpha, which the "with alpha" case needs to tell 128 from
        // opaque.
        EXPECT_EQ(env.accent().rgba(), c.light.rgba());
        env.setDark(true);
        EXPECT_EQ(env.accent().rgba(), c.dark.rgba());
    }
}

// The second call passes the same colours, so it must not emit; a count of 2 would mean every set
// signals regardless of change.
TEST(ViewEnvironment, ChangingTheAccentSignalsOnlyAChange) {
    ViewEnvironment env;
    int changes = 0;
    QObject::connect(&env, &ViewEnvironment::themeChanged, [&] { ++changes; });
    env.setAccentColor(ColorSpec{"#FF0000", std::nullopt});
    env.setAccentColor(ColorSpec{"#FF0000", std::nullopt});
    EXPECT_EQ(changes, 1);
}

} // namespace
} // namespace tallowick
