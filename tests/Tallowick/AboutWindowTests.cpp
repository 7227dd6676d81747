#include "AppFixture.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <QMetaObject>
#include <QScreen>

#include <fstream>

namespace tallowick::testing {
namespace {

using AboutWindow = AppFixture;


// The components as the About window lists them, each row's texts joined.
QStringList componentRows(QQuickWindow* about) {
    QStringList rows;
    for (const char* name : {"Tallowick", "tallowickd", "TallowickAgent", "tallowick"}) {
        QQuickItem* row = findItem(about->contentItem(), QStringLiteral("component-") + QString::fromLatin1(name));
        rows << (row ? visibleTexts(row).join(QLatin1Char('|')) : QString());
    }
    return rows;
}

TEST_F(AboutWindow, ShowsTheRunningDaemonAndTheInstalledComponents) {
    test::TempDirectory prefix;
    const InstalledLayout layout{prefix.path()};
    std::filesystem::create_directories(layout.agent().parent_path());
    std::ofstream(layout.agent()) << "agent";
    daemon_.start(test::StandInServer::healthyDaemon("0.1.4", {}, {}));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        launch({"Tallowick", "--about"}, dark, layout);
        ASSERT_TRUE(window("about"));
        ASSERT_TRUE(waitUntil([&] { return app_->aboutModel() && app_->aboutModel()->daemonChecked(); }));
        ASSERT_TRUE(waitForExposed("about"));
        QQuickWindow* about = window("about");
        EXPECT_EQ(about->width(), 480);
        const QStringList rows = componentRows(about);
        const QString bin = QString::fromStdString(layout.binDirectory().string());
        const QString own = QString::fromUtf8(Identity::version.data(), static_cast<qsizetype>(Identity::version.size()));
        EXPECT_EQ(rows, (QStringList{"Tallowick|Status app|" + own,
                                     "tallowickd|Background service \u00B7 running|0.1.4",
                                     "TallowickAgent|Presents dialogs in the user session|" + own,
                                     "tallowick|CLI \u00B7 not linked in " + bin + "|\u2013"}))
            << rows.join("\n").toStdString();
        const QStringList shown = texts("about");
        for (const QString& text : {QStringLiteral("Tallowick"), "Version " + own + " (build 1)",
                                    QStringLiteral("Components"), QStringLiteral("Open Source Libraries"),
                                    QStringLiteral("Close")})
            EXPECT_TRUE(shown.contains(text)) << text.toStdString();
        EXPECT_TRUE(shown.contains(app_->aboutModel()->frameworksLine()));
        // Each component row is one accessible element with all its texts.
        const QStringList names = accessibleNames(about->contentItem());
        EXPECT_TRUE(names.contains(QStringLiteral("tallowickd, Background service \u00B7 running, 0.1.4")))
            << names.join(" | ").toStdString();
        screenshot(*about, dark ? "tallowick-about-dark" : "tallowick-about-light");
        app_.reset();
    }
}

// The window is exactly as large as its content once the description has
// wrapped, so nothing is cut at the top or the bottom, and it is centred on
// the screen with that size.
TEST_F(AboutWindow, IsAsLargeAsItsWrappedContentAndCentred) {
    daemon_.start(test::StandInServer::healthyDaemon("0.1.4", {}, {}));
    launch({"Tallowick", "--about"});
    ASSERT_TRUE(waitUntil([&] { return app_->aboutModel() && app_->aboutModel()->daemonChecked(); }));
    ASSERT_TRUE(waitForExposed("about"));
    QQuickWindow* about = window("about");
    const QRect placed = about->geometry();
    screenshot(*about, "tallowick-about-size");
    QQuickItem* content = item("about", "aboutView");
    QQuickItem* summary = item("about", "summary");
    QQuickItem* close = item("about", "closeButton");
    ASSERT_TRUE(content && summary && close);
    EXPECT_GT(summary->property("lineCount").toInt(), 1);
    EXPECT_EQ(about->width(), 480);
    EXPECT_EQ(about->height(), qRound(content->implicitHeight()));
    // The size it had when it was placed is the size it kept.
    EXPECT_EQ(placed.size(), about->size());
    EXPECT_EQ(about->minimumSize(), about->size());
    EXPECT_EQ(about->maximumSize(), about->size());
    // Close 20 above the bottom edge, the icon 24 below the top one.
    const QRectF closeBox = close->mapRectToScene(QRectF(0, 0, close->width(), close->height()));
    EXPECT_NEAR(closeBox.bottom(), about->height() - 20, 1);
    const QRect area = about->screen()->availableGeometry();
    EXPECT_NEAR(about->x(), area.x() + (area.width() - about->width()) / 2, 1);
    EXPECT_NEAR(about->y(), area.y() + (area.height() - about->height()) / 2, 1);
    // The component marks are 11 high.
    for (const char* name : {"Tallowick", "tallowickd", "TallowickAgent", "tallowick"}) {
        QQuickItem* row = item("about", QStringLiteral("component-") + QString::fromLatin1(name));
        ASSERT_TRUE(row);
        QQuickItem* mark = findItem(row, QStringLiteral("componentMark"));
        ASSERT_TRUE(mark) << name;
        EXPECT_EQ(mark->height(), 11) << name;
    }
}

// Every build of a commit without a tag is a snapshot whose version is long,
// and an administrator may install under any prefix: both windows still show
// every text whole and every button inside them.
TEST_F(AboutWindow, ASnapshotVersionAndALongPrefixFitBothWindows) {
    test::TempDirectory base;
    const InstalledLayout layout{base.path() / "an-installation-prefix-chosen-by-the-administrator" / "opt"};
    std::filesystem::create_directories(layout.agent().parent_path());
    std::ofstream(layout.agent()) << "agent";
    daemon_.start(test::StandInServer::healthyDaemon("0.1.4+git20261216.225319.5d39226.dirty", {}, {}));
    launch({"Tallowick"}, false, layout);
    ASSERT_TRUE(waitForRefreshes(1));
    ASSERT_TRUE(waitForExposed("status"));
    QQuickWindow* status = window("status");
    const auto inside = [](QQuickItem* item, QQuickWindow* in) {
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return box.left() >= 0 && box.right() <= in->width();
    };
    for (const char* name : {"appVersion", "aboutButton", "refreshButton"}) {
        QQuickItem* shown = item("status", QString::fromLatin1(name));
        ASSERT_TRUE(shown) << name;
        EXPECT_TRUE(inside(shown, status)) << name << " leaves the status window";
    }
    screenshot(*status, "tallowick-status-snapshot-version");

    app_->openWindow("about");
    ASSERT_TRUE(waitUntil([&] { return app_->aboutModel() && app_->aboutModel()->daemonChecked(); }));
    ASSERT_TRUE(waitForExposed("about"));
    QQuickWindow* about = window("about");
    EXPECT_EQ(componentRows(about)[1], "tallowickd|Background service \u00B7 running|0.1.4+git20261216.225319.5d39226.dirty");
    for (const char* name : {"Tallowick", "tallowickd", "TallowickAgent", "tallowick"}) {
        QQuickItem* row = item("about", QStringLiteral("component-") + QString::fromLatin1(name));
        ASSERT_TRUE(row) << name;
        QList<QQuickItem*> items = row->childItems();
        while (!items.isEmpty()) {
            QQuickItem* text = items.takeFirst();
            items += text->childItems();
            if (!text->isVisible() || !text->property("truncated").isValid())
                continue;
            EXPECT_FALSE(text->property("truncated").toBool()) << name << ": " << text->property("text").toString().toStdString();
            EXPECT_TRUE(inside(text, about)) << name << ": " << text->property("text").toString().toStdString();
        }
    }
    screenshot(*about, "tallowick-about-snapshot-version");
}

// Before the ping ends the daemon row says it is checking, with a warning
// mark; a daemon that never answers leaves it there, one that goes away
// turns it into "not running".
TEST_F(AboutWindow, TheDaemonRowChecksThenSaysNotRunning) {
    daemon_.start([](const DaemonRequest&) -> std::optional<DaemonResponse> { return std::nullopt; });
    launch();
    app_->openWindow("about");
    ASSERT_TRUE(daemon_.waitForHeld(2));  // the status refresh's ping and the About window's
    ASSERT_TRUE(waitForExposed("about"));
    EXPECT_EQ(componentRows(window("about"))[1], "tallowickd|Background service \u00B7 checking\u2026|\u2013");
    EXPECT_FALSE(app_->aboutModel()->components()[1].toMap()["ok"].toBool());
    daemon_.stop();
    ASSERT_TRUE(waitUntil([&] { return app_->aboutModel()->daemonChecked(); }));
    EXPECT_EQ(componentRows(window("about"))[1], "tallowickd|Background service \u00B7 not running|\u2013");
}

// Return presses Close; the next opening is a new showing that pings the
// daemon again.
TEST_F(AboutWindow, ReturnClosesItAndReopeningPingsAgain) {
    daemon_.start(test::StandInServer::healthyDaemon("0.1.4", {}, {}));
    launch();
    ASSERT_TRUE(waitForRefreshes(1));
    app_->openWindow("about");
    ASSERT_TRUE(waitUntil([&] { return app_->aboutModel() && app_->aboutModel()->daemonChecked(); }));
    ASSERT_TRUE(waitForExposed("about"));
    EXPECT_EQ(daemon_.count<DaemonRequest::Ping>(), 2u);

    pressKey("about", QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return window("about") == nullptr; })) << "Return left the About window open";
    EXPECT_TRUE(window("status") && window("status")->isVisible());

    app_->openWindow("about");
    ASSERT_TRUE(waitUntil([&] { return app_->aboutModel() && app_->aboutModel()->daemonChecked(); }));
    EXPECT_EQ(daemon_.count<DaemonRequest::Ping>(), 3u);
    QMetaObject::invokeMethod(item("about", "closeButton"), "clicked");
    EXPECT_TRUE(waitUntil([&] { return window("about") == nullptr; }));
}

} // namespace
} // namespace tallowick::testing
