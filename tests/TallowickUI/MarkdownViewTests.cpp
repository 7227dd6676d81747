#include "ViewRendering.hpp"

#include "TallowickUI/MarkdownBridge.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ViewRender;

const char* sample = "# Update required\n"
                     "Your Mac needs **macOS 15.2** before _Friday_.\n"
                     "Save your work ~~later~~ now and read [the guide](https://example.org/guide).\n"
                     "\n"
                     "- Quit your apps\n"
                     "- Keep the charger `connected`\n"
                     "5. First\n"
                     "9. Second\n"
                     "> Questions? Ask the help desk.\n"
                     "---\n"
                     "<img src=\"file:///etc/hostname\"> ![logo](/etc/hostname)";

TEST(MarkdownView, RendersEveryBlockInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        ViewRender render;
        ASSERT_TRUE(render.load("MarkdownText", {{"env", QVariant::fromValue(&env)}, {"source", sample}}, 420))
            << render.errors().toStdString();
        const QImage image = render.grab(dark ? "markdown-dark" : "markdown-light");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), 420);
        // Eleven source lines make seven blocks; the view is tall enough for them.
        EXPECT_GT(image.height(), 180);
        // The quote bar is drawn in the tertiary style at the leading edge.
        EXPECT_TRUE(testing::containsColor(image, QRect(0, 0, 4, image.height()),
                                           dark ? QColor(0x4B, 0x4B, 0x4B) : QColor(0xBD, 0xBD, 0xBD), 40));
    }
}

TEST(MarkdownView, ShowsMarkupAsTextAndNumbersFromOne) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.load("MarkdownText", {{"env", QVariant::fromValue(&env)}, {"source", sample}}, 420))
        << render.errors().toStdString();
    render.grab();
    const QStringList texts = render.texts();
    const QString all = texts.join(QLatin1Char('\n'));
    // The list written with 5 and 9 is numbered 1 and 2.
    EXPECT_TRUE(texts.contains(QStringLiteral("1."))) << all.toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("2.")));
    EXPECT_FALSE(texts.contains(QStringLiteral("5.")));
    EXPECT_FALSE(texts.contains(QStringLiteral("9.")));
    EXPECT_FALSE(all.contains(QStringLiteral("<img")));
    EXPECT_TRUE(all.contains(QStringLiteral("&lt;img")));
}

TEST(MarkdownView, TextFromAnUntrustedSenderOpensOnlyWebAndMailLinks) {
    const struct {
        const char* link;
        bool trusted;
        bool restricted;
    } cases[] = {
        {"https://example.org/guide", true, true},
        {"HTTP://example.org", true, true},
        {"mailto:it@example.org", true, true},
        {"file:///etc/passwd", true, false},
        {"smb://server/share", true, false},
        {"javascript:alert(1)", true, false},
        {"relative/page.html", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(MarkdownBridge::mayOpen(QString::fromUtf8(c.link), false), c.trusted);
        EXPECT_EQ(MarkdownBridge::mayOpen(QString::fromUtf8(c.link), true), c.restricted);
    }
}

} // namespace
} // namespace tallowick
