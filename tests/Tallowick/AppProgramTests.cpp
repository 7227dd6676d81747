// The real Tallowick program on the test display, driven from outside
// through the X server as a person would: windows found by their titles,
// keys pressed with the test extension.

#include "AppTestSupport.hpp"
#include "Support/VirtualDisplay.hpp"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace tallowick::testing {
namespace {

// The X window ids of mapped windows whose title is exactly `title`.
QStringList windowsTitled(const QString& title) {
    QProcess search;
    search.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')});
    search.waitForFinished(10000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The X window id of the window that has the keyboard.
QString focusedWindow() {
    QProcess focus;
    focus.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")});
    focus.waitForFinished(10000);
    return QString::fromUtf8(focus.readAllStandardOutput()).trimmed();
}

// The program's environment: the test display and runtime folder, or
// another display.
QProcessEnvironment programEnvironment(const QString& appearance, const QString& display = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : appTestEnvironment())
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("TALLOWICK_APPEARANCE"), appearance);
    // A program that is ended by a signal reports no leaks; the X libraries
    // need the suppressions this test program has too.
    QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        sanitizer += QLatin1Char(':');
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizer + QStringLiteral("detect_leaks=0:suppressions=" TALLOWICK_SOURCE_DIR "/tests/asan.supp"));
    return environment;
}

void end(QProcess& app) {
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(10000);
    }
}

TEST(TallowickProgram, TheAboutFlagOpensAboutAndReturnClosesIt) {
    QProcess app;
    app.setProcessEnvironment(programEnvironment(QStringLiteral("dark")));
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(TALLOWICK_BINARY_DIR "/Tallowick/Tallowick"), {QStringLiteral("--about")});
    ASSERT_TRUE(app.waitForStarted(10000));

    ASSERT_TRUE(waitUntil([] { return windowsTitled("About Tallowick").size() == 1; }, std::chrono::seconds(60)))
        << "no About window";
    EXPECT_TRUE(waitUntil([] { return windowsTitled("Tallowick").size() == 1; }));
    const QString about = windowsTitled("About Tallowick").value(0);

    EXPECT_TRUE(pressKeyIn(about, QStringLiteral("Return"), [&] { return focusedWindow() == about; }));
    EXPECT_TRUE(waitUntil([] { return windowsTitled("About Tallowick").isEmpty(); })) << "Return left it open";
    // The status window stays, and so does the program.
    EXPECT_EQ(windowsTitled("Tallowick").size(), 1);
    EXPECT_EQ(app.state(), QProcess::Running);
    end(app);
}

// What a picture of the About window shows at its edges: how many rows of
// plain background lie above the first drawn row and below the last row of
// the Close button's accent fill, looked for in the middle third.
struct AboutEdges {
    int above = -1;
    int belowClose = -1;
};

AboutEdges aboutEdges(const QImage& image, const QColor& accent) {
    AboutEdges edges;
    if (image.isNull())
        return edges;
    const QColor background = image.pixelColor(image.width() / 2, 2);
    auto near = [](const QColor& a, const QColor& b, int tolerance) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <=
               tolerance;
    };
    auto rowHas = [&](int y, const std::function<bool(const QColor&)>& test) {
        for (int x = image.width() / 3; x < 2 * image.width() / 3; ++x) {
            if (test(image.pixelColor(x, y)))
                return true;
        }
        return false;
    };
    // Row 0 and the last row are the window's outline.
    for (int y = 1; y < image.height() - 1; ++y) {
        if (rowHas(y, [&](const QColor& c) { return !near(c, background, 30); })) {
            edges.above = y - 1;
            break;
        }
    }
    for (int y = image.height() - 2; y > 0; --y) {
        if (rowHas(y, [&](const QColor& c) { return near(c, accent, 60); })) {
            edges.belowClose = image.height() - 2 - y;
            break;
        }
    }
    return edges;
}

// Under a window manager, which holds a window to the size limits it
// announces, the About window shows all of its content: the icon 24 below
// the top edge and the Close button 20 above the bottom one. It is centred
// on the screen.
TEST(TallowickProgram, UnderAWindowManagerTheAboutWindowShowsAllItsContent) {
    test::VirtualDisplay display({.width = 1280, .height = 800, .windowManager = true});
    ASSERT_TRUE(display.ok());
    QProcess app;
    app.setProcessEnvironment(programEnvironment(QStringLiteral("light"), QString::fromStdString(display.name())));
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(TALLOWICK_BINARY_DIR "/Tallowick/Tallowick"), {QStringLiteral("--about")});
    ASSERT_TRUE(app.waitForStarted(10000));
    const std::string about = display.waitForWindow("^About Tallowick$", std::chrono::seconds(60));
    ASSERT_FALSE(about.empty()) << "no About window";

    const QString folder = QStringLiteral(TALLOWICK_BINARY_DIR "/ui-renders");
    QDir().mkpath(folder);
    const QString picture = folder + QStringLiteral("/tallowick-about-openbox.png");
    // The window manager maps the window, then the program draws it: look
    // until the picture shows the whole content, or give up.
    AboutEdges edges;
    QImage image;
    const bool whole = waitUntil(
        [&] {
            if (display.run("import", {"-window", about, picture.toStdString()}).status != 0)
                return false;
            image = QImage(picture);
            edges = aboutEdges(image, QColor(0x0A, 0x7A, 0xFF));
            return edges.above >= 20 && edges.belowClose == 20;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(whole) << "icon " << edges.above << " below the top, Close " << edges.belowClose
                       << " above the bottom, window " << image.width() << "x" << image.height();
    EXPECT_EQ(image.width(), 480);
    // Centred on the screen.
    const test::ChildResult info = display.run("xwininfo", {"-id", about});
    auto value = [&](const std::string& label) {
        const auto at = info.out.find(label);
        return at == std::string::npos ? -1 : std::stoi(info.out.substr(at + label.size()));
    };
    EXPECT_NEAR(value("Absolute upper-left X:"), (1280 - image.width()) / 2, 1) << info.out;
    EXPECT_NEAR(value("Absolute upper-left Y:"), (800 - image.height()) / 2, 1) << info.out;
    end(app);
}

} // namespace
} // namespace tallowick::testing
