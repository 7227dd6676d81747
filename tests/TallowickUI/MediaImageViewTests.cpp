/*
 * Renders the MediaImage view offscreen through ViewRender and checks what it draws for each kind
 * of image choice. The choices covered are a still file scaled into its square, the placeholder
 * for what cannot be drawn, a GIF whose playback follows the environment's reduce-motion setting,
 * and symbols coloured for the appearance whose effects run only with motion. Each test builds a
 * ViewEnvironment and turns a MediaRef into the view's choice map with choiceOf. It then loads the
 * view with a size, grabs the window and inspects pixels or named child items.
 */
#include "ViewRendering.hpp"

#include "TallowickUI/Media/MediaImageBridge.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ViewRender;

// The animated fixture: while playback is held its first frame must show, and once playback runs
// its second frame must follow.
const QString gifFixture = QStringLiteral(TALLOWICK_FIXTURES "/ui/two-frames.gif");  // red, then blue

// Gives a choice in the QVariantMap form that the view's choice property takes.
// MediaImages::choose resolves the reference for the appearance, and the bridge then converts the
// result.
QVariantMap choiceOf(const MediaRef& ref, bool dark) {
    return MediaImageBridge::toMap(MediaImages::choose(ref, dark));
}

// Accepts red within a margin, so that scaled or smoothed edge pixels still count; a white, grey
// or blue pixel fails at least one of the bounds.
bool isRed(const QColor& c) {
    return c.red() > 220 && c.green() < 40 && c.blue() < 40;
}

// A still image of 100 by 50 in a 64 square: scaled to 64 by 32, centred.
TEST(MediaImageView, AStillImageFitsItsSquareCentred) {
    // The still file is written into a temporary directory that is removed when the test ends.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wide.png"));
    QImage wide(100, 50, QImage::Format_RGB32);
    wide.fill(Qt::red);
    ASSERT_TRUE(wide.save(path));

    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.load(QStringLiteral("MediaImage"),
                            {{"env", QVariant::fromValue(&env)},
                             {"choice", choiceOf(MediaRef::path(path.toStdString()), false)},
                             {"size", 64}}))
        << render.errors().toStdString();
    const QImage image = render.grab(QStringLiteral("media-image-still"));
    ASSERT_EQ(image.size(), QSize(64, 64));
    EXPECT_FALSE(render.find(QStringLiteral("placeholder"))->isVisible());
    // Fitting 100 by 50 into 64 keeps the 2:1 shape, which gives 64 by 32, and centring leaves 16
    // empty rows above and below it, so rows 16 to 47 are red. Row 8 lies above the image and row
    // 56 below it. Rows 20 and 44 and columns 2 and 61 lie inside, which shows that the width
    // fills the square.
    EXPECT_FALSE(isRed(image.pixelColor(32, 8)));
    EXPECT_TRUE(isRed(image.pixelColor(32, 20)));
    EXPECT_TRUE(isRed(image.pixelColor(2, 32)));
    EXPECT_TRUE(isRed(image.pixelColor(61, 44)));
    EXPECT_FALSE(isRed(image.pixelColor(32, 56)));
}

TEST(MediaImageView, MissingFilesGiveThePlaceholderExceptForGIFs) {
    struct Case {
        const char* what;
        MediaRef ref;
        bool placeholder;
    };
    // Each case pairs a reference with whether the placeholder should show. The missing GIF
    // expects neither the placeholder nor the image file, unlike the missing still image.
    const Case cases[] = {
        {"missing still image", MediaRef::path("/nonexistent/tallowick/photo.png"), true},
        {"missing GIF", MediaRef::path("/nonexistent/tallowick/spinner.GIF"), false},
        {"a remote reference", MediaRef::remote(*URL::parse("https://example.org/a.png")), true},
        // A directory is no image file; it must not be read.
        {"a directory", MediaRef::path("/tmp"), true},
    };
    // One environment serves every case, but each case loads a fresh view so that none inherits
    // another's state.
    ViewEnvironment env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViewRender render;
        ASSERT_TRUE(render.load(QStringLiteral("MediaImage"), {{"env", QVariant::fromValue(&env)},
                                                               {"choice", choiceOf(c.ref, false)},
                                                               {"size", 48}}))
            << render.errors().toStdString();
        const QImage image = render.grab();
        EXPECT_EQ(render.find(QStringLiteral("placeholder"))->isVisible(), c.placeholder);
        // No case gives a drawable file, so the image item stays hidden whether or not the
        // placeholder shows.
        EXPECT_FALSE(render.find(QStringLiteral("imageFile"))->isVisible());
        // The placeholder is drawn in the tertiary style; an empty box shows only the window.
        EXPECT_EQ(testing::containsColor(image, image.rect(), QColor(0xB0, 0xB0, 0xB0), 40), c.placeholder);
    }
}

TEST(MediaImageView, AGIFStandsStillUnderReducedMotionAndPlaysWithout) {
    ViewEnvironment env;
    // Reduce motion is set before loading, so the GIF must come up held on its first frame.
    env.setReduceMotion(true);
    ViewRender render;
    ASSERT_TRUE(render.load(QStringLiteral("MediaImage"),
                            {{"env", QVariant::fromValue(&env)},
                             {"choice", choiceOf(MediaRef::path(gifFixture.toStdString()), false)},
                             {"size", 32}}))
        << render.errors().toStdString();
    QImage image = render.grab(QStringLiteral("media-image-gif-still"));
    QQuickItem* file = render.find(QStringLiteral("imageFile"));
    ASSERT_TRUE(file->isVisible());
    EXPECT_FALSE(file->property("playing").toBool());
    // Samples the centre of the 32 square, where the first frame shows while playback is held.
    EXPECT_TRUE(isRed(image.pixelColor(16, 16))) << image.pixelColor(16, 16).name().toStdString();

    // Turning Reduce Motion off starts it: the second frame (blue) comes up.
    env.setReduceMotion(false);
    // Checked at once, without running the event loop: the view's playing state follows the
    // environment's setting directly.
    EXPECT_TRUE(file->property("playing").toBool());
    // Frames advance on the event loop, so the test polls for up to 30 seconds and grabs the
    // window every 20 milliseconds until the centre pixel turns blue.
    QDeadlineTimer deadline(30000);
    bool blue = false;
    while (!blue && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        image = render.window()->grabWindow();
        const QColor c = image.pixelColor(16, 16);
        blue = c.blue() > 220 && c.red() < 40;
    }
    EXPECT_TRUE(blue);
}

TEST(MediaImageView, SymbolsTakeTheirColourForTheAppearance) {
    // bell gives a light colour, a dark colour and a bounce effect. plain gives only a light
    // colour text, a colour name that is expected not to parse.
    const MediaRef bell = MediaRef::symbol(SymbolSpec{"bell.fill", ColorSpec{"#FF0000", "#00FF00"}, "bounce"});
    const MediaRef plain = MediaRef::symbol(SymbolSpec{"bell.fill", ColorSpec{"crimson", std::nullopt}, std::nullopt});
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        // Reduced motion keeps the bounce from running, so the grabbed image stays steady.
        env.setReduceMotion(true);
        ViewRender coloured;
        ASSERT_TRUE(coloured.load(QStringLiteral("MediaImage"), {{"env", QVariant::fromValue(&env)},
                                                                 {"choice", choiceOf(bell, dark)},
                                                                 {"size", 48}}))
            << coloured.errors().toStdString();
        const QImage image = coloured.grab(dark ? QStringLiteral("media-symbol-dark") : QStringLiteral("media-symbol-light"));
        // The light choice draws in pure red and the dark choice in pure green, each within a
        // tolerance of 30.
        EXPECT_TRUE(testing::containsColor(image, image.rect(), dark ? QColor(0, 255, 0) : QColor(255, 0, 0), 30));
        // Reduced motion: the bounce does not run.
        QQuickItem* symbol = coloured.find(QStringLiteral("symbol"));
        EXPECT_FALSE(symbol->property("animating").toBool());

        // A colour that does not parse draws in the accent.
        ViewRender tinted;
        ASSERT_TRUE(tinted.load(QStringLiteral("MediaImage"), {{"env", QVariant::fromValue(&env)},
                                                               {"choice", choiceOf(plain, dark)},
                                                               {"size", 48}}));
        const QImage tint = tinted.grab();
        // The expected colour is read from the same environment the view uses rather than being
        // fixed.
        EXPECT_TRUE(testing::containsColor(tint, tint.rect(), env.accent(), 30));
    }
}

TEST(MediaImageView, ASymbolEffectRunsOnlyWithMotion) {
    // This environment starts without reduced motion, so the effect is expected to run from the
    // first grab.
    ViewEnvironment env;
    const MediaRef pulse = MediaRef::symbol(SymbolSpec{"bell", std::nullopt, "PULSE"});
    ViewRender render;
    ASSERT_TRUE(render.load(QStringLiteral("MediaImage"), {{"env", QVariant::fromValue(&env)},
                                                           {"choice", choiceOf(pulse, false)},
                                                           {"size", 24}}));
    render.grab();
    QQuickItem* symbol = render.find(QStringLiteral("symbol"));
    // The effect text PULSE reaches the view in lower case.
    EXPECT_EQ(symbol->property("effectKind").toString(), QStringLiteral("pulse"));
    EXPECT_TRUE(symbol->property("animating").toBool());
    // Changing the setting after loading stops the animation, with no reload or grab in between.
    env.setReduceMotion(true);
    EXPECT_FALSE(symbol->property("animating").toBool());
}

} // namespace
} // namespace tallowick
