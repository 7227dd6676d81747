#include "ViewRendering.hpp"

#include "TallowickUI/Markdown/MarkdownBridge.hpp"

#include <QFont>

#include <algorithm>

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ViewRender;

// The text's blocks in order: each a slot that holds the block once built.
QList<QQuickItem*> blockSlots(QQuickItem* text) {
    QList<QQuickItem*> found;
    for (QQuickItem* child : text->childItems()) {
        const QList<QQuickItem*> inside = child->childItems();
        if (!inside.isEmpty() && inside.first()->inherits("QQuickLoader"))
            found << child;
    }
    return found;
}

// The block a slot holds, null while it is not built.
QQuickItem* builtBlock(QQuickItem* slot) {
    return qvariant_cast<QQuickItem*>(slot->childItems().first()->property("item"));
}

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

TEST(MarkdownView, SpacesBlocksAndListsAndPicksHeadingFonts) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.load("MarkdownText",
                            {{"env", QVariant::fromValue(&env)},
                             {"source", "# One\n## Two\n#### Four\nBody text\n- a\n- b\n> Quoted"}},
                            420))
        << render.errors().toStdString();
    render.grab();
    const QList<QQuickItem*> blocks = blockSlots(render.item());
    ASSERT_EQ(blocks.size(), 6);
    for (qsizetype i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_EQ(blocks[i + 1]->y(), blocks[i]->y() + blocks[i]->height() + 8) << i;
    auto shown = [&](qsizetype i) { return builtBlock(blocks[i]); };

    // Headings: Title 2 bold, Title 3 bold, then Headline; paragraphs in the base font (Body).
    const struct {
        int block;
        QFont font;
    } fonts[] = {{0, env.title2Bold()}, {1, env.title3Bold()}, {2, env.headline()}, {3, env.body()}};
    for (const auto& f : fonts) {
        SCOPED_TRACE(f.block);
        const QFont font = shown(f.block)->property("font").value<QFont>();
        EXPECT_EQ(font.pixelSize(), f.font.pixelSize());
        EXPECT_EQ(font.bold(), f.font.bold());
    }

    // List items 4 apart, marker and text 6 apart.
    QQuickItem* list = shown(4);
    EXPECT_EQ(list->property("spacing").toReal(), 4);
    QList<QQuickItem*> rows;
    for (QQuickItem* child : list->childItems()) {
        if (child->inherits("QQuickRow"))
            rows << child;
    }
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->property("spacing").toReal(), 6);
    EXPECT_EQ(rows[1]->y(), rows[0]->y() + rows[0]->height() + 4);

    // The quote's bar is 3 wide with a 1.5 radius, as tall as the row, 8 from the text.
    QQuickItem* quote = shown(5);
    EXPECT_EQ(quote->property("spacing").toReal(), 8);
    QQuickItem* bar = quote->childItems().value(0);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->width(), 3);
    EXPECT_EQ(bar->property("radius").toReal(), 1.5);
    EXPECT_EQ(bar->height(), quote->height());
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

// Code spans sit on a subtle background; level-3 headings are larger and
// bolder than body text.
TEST(MarkdownView, CodeSpansHaveABackgroundAndSmallHeadingsStandOut) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        ViewRender render;
        ASSERT_TRUE(render.load("MarkdownText", {{"env", QVariant::fromValue(&env)},
                                                 {"source", "### Before you start\nRun `sudo tallowick doctor` first."}},
                                420))
            << render.errors().toStdString();
        const QImage image = render.grab(dark ? "markdown-code-dark" : "markdown-code-light");
        const QColor window = env.windowBackground();
        const QColor code = env.codeBackground();
        const double a = code.alphaF();
        const QColor blended = QColor::fromRgbF(code.redF() * a + window.redF() * (1 - a),
                                                code.greenF() * a + window.greenF() * (1 - a),
                                                code.blueF() * a + window.blueF() * (1 - a));
        ASSERT_NE(blended.name(), window.name());
        EXPECT_TRUE(testing::containsColor(image, QRect(0, image.height() / 2, image.width(), image.height() / 2),
                                           blended, 2));
        EXPECT_GT(env.headline().pixelSize(), env.body().pixelSize());
        EXPECT_TRUE(env.headline().bold());
    }
}

// A long text builds the blocks in view and near it, stands in for the
// others with their estimated height, builds more as the view moves on
// and keeps what it built; a screen reader gets its beginning.
TEST(MarkdownView, ALongTextBuildsOnlyWhatIsInView) {
    QString source;
    for (int paragraph = 0; source.size() <= 70'000; ++paragraph)
        source += QStringLiteral("Paragraph %1: please save your work before the update installs tonight.\n\n")
                      .arg(paragraph);
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.load("MarkdownText",
                            {{"env", QVariant::fromValue(&env)},
                             {"source", source},
                             {"visibleRange", QVariantMap{{"top", 0}, {"bottom", 400}}}},
                            420))
        << render.errors().toStdString();
    const QList<QQuickItem*> blocks = blockSlots(render.item());
    ASSERT_GT(blocks.size(), 800);
    auto builtCount = [&] {
        return std::count_if(blocks.begin(), blocks.end(), [](QQuickItem* slot) { return builtBlock(slot); });
    };
    // Drawn as a view of the text would draw it: 400 high.
    render.window()->resize(420, 400);
    render.grab();
    ASSERT_TRUE(testing::waitFor([&] { return builtBlock(blocks.first()); }));
    const auto first = builtCount();
    EXPECT_GT(first, 5);
    EXPECT_LT(first, 100);
    EXPECT_TRUE(builtBlock(blocks.first()));
    EXPECT_FALSE(builtBlock(blocks.last()));
    // Estimated heights are near the built ones: the text is about as tall
    // as its blocks would make it.
    const qreal built = builtBlock(blocks.first())->height();
    EXPECT_NEAR(blocks.last()->height(), built, built);
    EXPECT_NEAR(render.item()->height(), blocks.size() * (built + 8), blocks.size() * built / 2);

    const qreal end = render.item()->height();
    render.item()->setProperty("visibleRange", QVariantMap{{"top", end - 400}, {"bottom", end}});
    render.grab();
    ASSERT_TRUE(testing::waitFor([&] { return builtBlock(blocks.last()); }));
    EXPECT_TRUE(builtBlock(blocks.first()));
    EXPECT_LT(builtCount(), 2 * first + 10);

    const QString spoken = render.item()->property("spokenText").toString();
    EXPECT_TRUE(spoken.startsWith(QStringLiteral("Paragraph 0: please save")));
    EXPECT_LT(spoken.size(), 10'000);
    EXPECT_TRUE(spoken.endsWith(QStringLiteral("\u2026")));
}

// A text of ordinary length builds every block, whatever is in view.
TEST(MarkdownView, AnOrdinaryTextBuildsEveryBlock) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.load("MarkdownText",
                            {{"env", QVariant::fromValue(&env)},
                             {"source", sample},
                             {"visibleRange", QVariantMap{{"top", 0}, {"bottom", 10}}}},
                            420))
        << render.errors().toStdString();
    render.grab();
    const QList<QQuickItem*> blocks = blockSlots(render.item());
    ASSERT_EQ(blocks.size(), 7);
    for (QQuickItem* slot : blocks)
        EXPECT_TRUE(builtBlock(slot));
}

} // namespace
} // namespace tallowick
