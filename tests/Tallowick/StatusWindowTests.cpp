#include "AppFixture.hpp"
#include "StatusFixtures.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <QMetaObject>

namespace tallowick::testing {
namespace {

using StatusWindow = AppFixture;

// Presses a button of the window's content the way its click would.
void click(QQuickItem* button) {
    // A missing or hidden button fails the test here; ASSERT only returns from this helper, so the
    // calling test goes on after the failure.
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isVisible());
    // Emits the item's clicked signal by name, so the handlers connected to it run as for a real
    // click, with no mouse event or hit testing.
    QMetaObject::invokeMethod(button, "clicked");
}

// No daemon is started, so the first refresh fails and the window must show the failure state in
// both themes.
TEST_F(StatusWindow, WithoutADaemonShowsTheUnreachableLineAndNoWorkflows) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Reset for each pass, so waitForRefreshes(1) waits for this launch's first refresh and
        // does not count the previous pass's.
        refreshes_ = 0;
        // Only the program name is passed, so no About window is expected.
        launch({QStringLiteral("Tallowick")}, dark);
        ASSERT_TRUE(waitForRefreshes(1));
        ASSERT_TRUE(waitForExposed("status"));
        QQuickWindow* status = window("status");
        EXPECT_EQ(status->title(), "Tallowick");
        EXPECT_EQ(status->width(), 560);
        EXPECT_EQ(window("about"), nullptr);

        QQuickItem* line = item("status", "serviceText");
        ASSERT_TRUE(line && line->isVisible());
        const QString text = line->property("text").toString();
        // Only the prefix is fixed; the rest of the line is whatever error the failed connection
        // gave.
        EXPECT_TRUE(text.startsWith("Tallowick daemon unreachable: ")) << text.toStdString();
        const QStringList shown = texts("status");
        EXPECT_TRUE(shown.contains("No workflows configured.")) << shown.join(" | ").toStdString();
        // Built from Identity::version's data and size, so the expected line follows whatever
        // version the build carries.
        EXPECT_TRUE(shown.contains(
            "Version " + QString::fromUtf8(Identity::version.data(), static_cast<qsizetype>(Identity::version.size()))));
        EXPECT_FALSE(shown.contains(QStringLiteral("Service running (0.1.4)")));
        EXPECT_FALSE(item("status", "workflowTable")->isVisible());
        // A failed refresh leaves the health-check model with no rows.
        EXPECT_EQ(app_->statusModel()->checks()->count(), 0);
        // Screen readers hear the line and the boxes by their titles.
        const QStringList names = accessibleNames(status->contentItem());
        // The service line's exact text must also be an accessible name, not only visible text.
        EXPECT_TRUE(names.contains(text)) << names.join(" | ").toStdString();
        EXPECT_TRUE(names.contains("Health"));
        EXPECT_TRUE(names.contains("Refresh"));
        screenshot(*status, dark ? "tallowick-status-unreachable-dark" : "tallowick-status-unreachable-light");
        // Destroys the app so the next pass launches a fresh one.
        app_.reset();
    }
}

// The daemon starts after the window: Refresh brings the running line, the
// health rows and every workflow's row.
TEST_F(StatusWindow, RefreshShowsTheServiceTheHealthChecksAndEveryWorkflow) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        refreshes_ = 0;
        // Stopped before the launch, so the first refresh finds no daemon and only a later refresh
        // can reach it.
        daemon_.stop();
        launch({QStringLiteral("Tallowick")}, dark);
        ASSERT_TRUE(waitForRefreshes(1));
        daemon_.start(test::StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
        click(item("status", "refreshButton"));
        // The second refresh is the one the click caused; the assertions below read its result.
        ASSERT_TRUE(waitForRefreshes(2));
        ASSERT_TRUE(waitForExposed("status"));

        EXPECT_EQ(item("status", "serviceText")->property("text").toString(), "Service running (0.1.4)");
        QStringList shown = texts("status");
        for (const DoctorCheck& check : sampleChecks()) {
            EXPECT_TRUE(shown.contains(QString::fromStdString(check.name))) << check.name;
            EXPECT_TRUE(shown.contains(QString::fromStdString(check.detail))) << check.detail;
        }
        EXPECT_FALSE(shown.contains("No workflows configured."));
        ASSERT_TRUE(item("status", "workflowTable")->isVisible());
        // Every cell of the table, in its row.
        QQuickItem* table = item("status", "workflowTable");
        // Polls until the table shows 4 header cells plus 3 rows of 4, that is 16 texts, so the
        // exact comparison below never sees a half-filled table.
        ASSERT_TRUE(waitUntil([&] { return visibleTexts(table).size() >= 4 + 3 * 4; }));
        const QStringList cells = visibleTexts(table);
        // Header first, then one row per sample workflow in this order, each as name, status, runs
        // and stage.
        const QStringList expected = {"Workflow", "Status", "Runs", "Stage",
                                      "disk-encryption", "pending", "0", "0",
                                      "macos-update", "deferred(1/3)", "4", "1",
                                      "welcome", "completed", "12", "2"};
        EXPECT_EQ(cells, expected) << cells.join(" | ").toStdString();
        EXPECT_GE(table->height(), 160);
        const QStringList names = accessibleNames(window("status")->contentItem());
        // The agents box is announced as its title, state and detail joined by commas.
        EXPECT_TRUE(names.contains("Agents connected, failed, No agent has connected"))
            << names.join(" | ").toStdString();
        screenshot(*window("status"), dark ? "tallowick-status-running-dark" : "tallowick-status-running-light");
        app_.reset();
    }
}

// The daemon stops and the user refreshes: the failure replaces the running
// line, and the rows stay.
TEST_F(StatusWindow, AFailedRefreshKeepsTheRows) {
    daemon_.start(test::StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
    launch();
    ASSERT_TRUE(waitForRefreshes(1));
    // Stopped after the first successful refresh, so the next refresh fails while rows are already
    // shown.
    daemon_.stop();
    click(item("status", "refreshButton"));
    ASSERT_TRUE(waitForRefreshes(2));
    const QString line = item("status", "serviceText")->property("text").toString();
    EXPECT_TRUE(line.startsWith("Tallowick daemon unreachable: ")) << line.toStdString();
    // The workflow row and the agents box from the earlier refresh are still listed after the
    // failure.
    EXPECT_TRUE(texts("status").contains("welcome"));
    EXPECT_TRUE(texts("status").contains("Agents connected"));
}

// More workflows than one status reply lists: the window shows the
// daemon's message in the Workflows box, not "No workflows configured.".
TEST_F(StatusWindow, ARefusedListShowsTheDaemonsMessageInsteadOfNoWorkflows) {
    const QString refusal = "Too many workflows for one status reply: 70000 (their rows take more than the 16 MiB "
                            "one reply carries); ask for one workflow by its ID";
    // Status requests get an error with code 1 and the refusal text; every other request gets a
    // healthy daemon's answer with no workflows.
    daemon_.start([refusal](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        if (request.as<DaemonRequest::Status>())
            return DaemonResponse::Error{1, refusal.toStdString()};
        return test::StandInServer::healthyDaemon("0.1.4", {}, sampleChecks())(request);
    });
    launch();
    ASSERT_TRUE(waitForRefreshes(1));
    ASSERT_TRUE(waitForExposed("status"));
    // The other requests still succeed, so the service line reads as running even though the list
    // was refused.
    EXPECT_EQ(item("status", "serviceText")->property("text").toString(), "Service running (0.1.4)");
    QQuickItem* error = item("status", "workflowsError");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    const QStringList shown = texts("status");
    EXPECT_TRUE(shown.contains(refusal)) << shown.join(" | ").toStdString();
    // The workflow list is empty, yet the refusal stands in for the empty-list line.
    EXPECT_FALSE(shown.contains("No workflows configured.")) << shown.join(" | ").toStdString();
    EXPECT_FALSE(item("status", "workflowTable")->isVisible());
    EXPECT_TRUE(accessibleNames(window("status")->contentItem()).contains(refusal));
    screenshot(*window("status"), "tallowick-status-list-refused");
}

TEST_F(StatusWindow, AboutOpensTheAboutWindowOnce) {
    launch();
    ASSERT_TRUE(waitForRefreshes(1));
    click(item("status", "aboutButton"));
    ASSERT_TRUE(window("about"));
    QQuickWindow* about = window("about");
    // A second click must bring back the same window object, not create another.
    click(item("status", "aboutButton"));
    EXPECT_EQ(window("about"), about);
    EXPECT_EQ(about->title(), "About Tallowick");
    EXPECT_TRUE(about->flags().testFlag(Qt::FramelessWindowHint));
}

// "--about", exactly so, opens the About window beside the status window.
TEST_F(StatusWindow, TheAboutArgumentOpensBothWindows) {
    // Each case pairs an argument list with whether the About window must open; only an exact
    // "--about" after the program name counts.
    const struct {
        QStringList arguments;
        bool about;
    } cases[] = {
        {{"Tallowick", "--about"}, true},
        {{"Tallowick", "-psn", "--about", "extra"}, true},
        {{"Tallowick", "--About"}, false},
        {{"--about"}, false},  // the program's own name is no argument
        {{"Tallowick", "--about=1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        refreshes_ = 0;
        launch(c.arguments);
        ASSERT_TRUE(waitForRefreshes(1));
        EXPECT_TRUE(window("status"));
        // Compares the About window's presence with the case's flag.
        EXPECT_EQ(window("about") != nullptr, c.about);
        app_.reset();
    }
}

// A status window shown again is a new showing of its content: it refreshes
// and, with "--about", opens the About window again. Bringing a window that
// is on screen forward is not.
TEST_F(StatusWindow, ShownAgainItRefreshesAndChecksForAboutAgain) {
    daemon_.start(test::StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
    launch({QStringLiteral("Tallowick"), QStringLiteral("--about")});
    ASSERT_TRUE(waitForRefreshes(1));
    ASSERT_TRUE(window("about"));
    // Closes the About window through its own button's clicked signal.
    QMetaObject::invokeMethod(item("about", "closeButton"), "clicked");
    // Polls until the About window is gone, so the next check does not see it still closing.
    ASSERT_TRUE(waitUntil([&] { return window("about") == nullptr; }));
    // The status window is still on screen, so this only brings it forward.
    app_->openWindow("status");
    EXPECT_EQ(window("about"), nullptr) << "a window on screen brought forward is no new showing";

    window("status")->close();
    // Waits until the window is either destroyed or hidden.
    ASSERT_TRUE(waitUntil([&] { return !window("status") || !window("status")->isVisible(); }));
    // Opening it again after it was closed counts as a new showing.
    app_->openWindow("status");
    ASSERT_TRUE(window("status") && window("status")->isVisible());
    ASSERT_TRUE(waitForRefreshes(2));
    EXPECT_TRUE(window("about"));
    // One Status request per showing; bringing the window forward added none.
    EXPECT_EQ(daemon_.count<DaemonRequest::Status>(), 2u);
}

} // namespace
} // namespace tallowick::testing
