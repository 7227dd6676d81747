// Banner runs of the agent program against a real notification server:
// dunst on a display and a session bus of the test's own, driven with
// dunstctl, and a daemon of the test's own that hands the agent the runs.
// Each reaction of the user or of the server ends the run with its exit
// code; without a server the banner is a window.

#include "AgentTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/DaemonHarness.hpp"
#include "Support/DunstServer.hpp"
#include "Support/Polling.hpp"
#include "Support/VirtualDisplay.hpp"

#include "TallowickKit/Workflow/RunResult.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using namespace agenttest;

// Builds a banner with a secondary "later" and a primary "now" button. Its message carries
// emphasis, an ampersand and a link, so the reactions test can check what reaches the server. The
// id keeps each run's dialog apart.
Dialog twoButtonBanner(const std::string& id) {
    Dialog dialog(id, LocalizedText("Restart needed"));
    dialog.style = DialogStyle::banner;
    dialog.message = LocalizedText("**Save** your work & see [the notes](https://example.com/notes)");
    dialog.buttons.push_back(DialogButton("later", LocalizedText("Later"), DialogButtonRole::secondary));
    dialog.buttons.push_back(DialogButton("now", LocalizedText("Restart now"), DialogButtonRole::primary));
    return dialog;
}

class BannerProgramTest : public ::testing::Test {
protected:
    // Every test needs the virtual display and both private buses. A fatal failure here ends the
    // test before any server or agent starts.
    void SetUp() override {
        ASSERT_TRUE(display.ok());
        ASSERT_TRUE(desktop.session.ok() && desktop.system.ok());
    }

    void startAgent() {
        agent = std::make_unique<test::BackgroundProcess>(
            test::DaemonHarness::agentPath(), std::vector<std::string>{},
            test::BackgroundProcess::Options{{"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "TALLOWICK_DEV=1",
                                              "XDG_RUNTIME_DIR=" + runtime.string(),
                                              "DBUS_SESSION_BUS_ADDRESS=" + desktop.session.address(),
                                              "DBUS_SYSTEM_BUS_ADDRESS=" + desktop.system.address(),
                                              "HOME=" + desktop.folder.path().string(), "NO_AT_BRIDGE=1",
                                              "TALLOWICK_APPEARANCE=light",
                                              "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                                             true});
        // The daemon listens only once the agent is launched. Waiting for exactly one hello lets
        // the first test read received().at(0) as that hello. The assertion is inside a helper, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        daemon.listen();
        ASSERT_TRUE(test::waitUntil([&] { return daemon.hellos() == 1; })) << "the agent never said hello";
    }

    // Hands the agent a run of `dialog`; its reply lands in the result.
    std::shared_ptr<std::optional<std::string>> present(const std::string& runID, const Dialog& dialog) {
        PresentRequest request;
        request.run.id = runID;
        request.run.dialog = dialog;
        auto reply = std::make_shared<std::optional<std::string>>();
        // The request goes out without blocking, so the test can react to the notification while
        // the run is still open.
        daemon.askLater(encodeRequest(AgentRequest::Present{request}), reply);
        return reply;
    }

    // Returns nullopt in three cases: no reply arrives in time, the reply does not decode, or it
    // is not a Result. A caller's ASSERT_TRUE on the result covers all three.
    std::optional<RunResult> resultOf(const std::shared_ptr<std::optional<std::string>>& reply) {
        if (!test::waitUntil([&] { return daemon.peek(reply).has_value(); }))
            return std::nullopt;
        const auto response = decodeResponse(*daemon.peek(reply));
        if (!response || !response->as<AgentResponse::Result>())
            return std::nullopt;
        return response->as<AgentResponse::Result>()->result;
    }

    // True on the first Log request, among all the daemon received, whose event message matches
    // exactly.
    bool relayed(const std::string& message) {
        for (const DaemonRequest& request : daemon.received())
            if (const auto* log = request.as<DaemonRequest::Log>(); log && log->event.message == message)
                return true;
        return false;
    }

    // Members are built in declaration order. runtime is derived from desktop.folder, and the
    // daemon's socket path from runtime, so desktop must stay declared above both.
    test::VirtualDisplay display{{.windowManager = true}};
    FakeDesktop desktop;
    std::filesystem::path runtime = desktop.folder / "runtime";
    StandInDaemon daemon{runtime / "com.copperfen.Tallowick.daemon.dev.sock"};
    // Stays empty until startAgent.
    std::unique_ptr<test::BackgroundProcess> agent;
};

TEST_F(BannerProgramTest, EachReactionToTheNotificationGivesItsExitCode) {
    test::DunstServer dunst(display.name(), desktop.session.address());
    ASSERT_TRUE(dunst.ok());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    {
        // With a dunst server up, the agent's first request must be its hello and must report
        // notifications authorized.
        const std::vector<DaemonRequest> received = daemon.received();
        const auto* hello = received.at(0).as<DaemonRequest::Hello>();
        ASSERT_NE(hello, nullptr);
        EXPECT_TRUE(hello->hello.notificationsAuthorized);
    }

    // react drives dunst and returns false when the interaction could not be done. The other
    // fields are the expected outcome, button and exit code.
    struct Case {
        const char* name;
        std::function<bool(test::DunstServer&)> react;
        RunOutcome outcome;
        std::optional<std::string> button;
        ExitCode exitCode;
    };
    const Case cases[] = {
        {"the second button from the menu", [](auto& d) { return d.pick("Later"); }, RunOutcome::button, "later",
         ExitCode::secondary},
        // The click itself presses nothing: the choices come back as a
        // window, whose Return presses the primary button.
        {"a click on the notification, then Return in its window",
         [this](auto& d) {
             if (!d.clickDefault())
                 return false;
             // The window is found by a title equal to the dialog's title.
             const std::string window = display.waitForWindow("^Restart needed$");
             return !window.empty() && display.press(window, "Return");
         },
         RunOutcome::button, "now", ExitCode::primary},
        {"closed by the user", [](auto& d) { return d.closeLatest(); }, RunOutcome::dismissed, std::nullopt,
         ExitCode::dismissed},
    };
    // Gives each case distinct ids, e.g. "run-1" with "dialog-run-1", then "run-2" with
    // "dialog-run-2".
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runID = "run-" + std::to_string(++run);
        const Dialog dialog = twoButtonBanner("dialog-" + runID);
        auto reply = present(runID, dialog);
        // Exactly one notification must be up before reacting. The check for zero at the end of
        // each case lets the next case start from none.
        ASSERT_TRUE(dunst.waitForDisplayed(1)) << "one notification for the run";
        ASSERT_TRUE(c.react(dunst));
        const std::optional<RunResult> result = resultOf(reply);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_EQ(result->button, c.button);
        // The dialog is passed along with the result. The expected codes follow the buttons'
        // roles: "later" is secondary and "now" is primary.
        EXPECT_EQ(exitCodeForResult(*result, &dialog), c.exitCode);
        // The run's notification is withdrawn once it has ended.
        EXPECT_TRUE(dunst.waitForDisplayed(0));
    }
    // The message reached the server as plain text, escaped for its markup.
    const std::vector<std::string> bodies = dunst.historyBodies();
    ASSERT_FALSE(bodies.empty());
    // All three runs send the same message, so the first history entry must match. The emphasis
    // marks and the link's target are gone, and & is escaped as &amp;.
    EXPECT_EQ(bodies.front(), "Save your work &amp; see the notes");
}

TEST_F(BannerProgramTest, TheTimeOutAndAServerThatGoesEndTheBanner) {
    test::DunstServer dunst(display.name(), desktop.session.address());
    ASSERT_TRUE(dunst.ok());
    ASSERT_NO_FATAL_FAILURE(startAgent());

    Dialog timed = twoButtonBanner("dialog-timed");
    // Nobody reacts to this run, so it ends only through its one-second time-out.
    timed.timeoutSeconds = 1;
    const std::optional<RunResult> timedOut = resultOf(present("run-timed", timed));
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(exitCodeForResult(*timedOut, &timed), ExitCode::timeout);
    EXPECT_TRUE(dunst.waitForDisplayed(0));

    const Dialog waiting = twoButtonBanner("dialog-waiting");
    auto reply = present("run-waiting", waiting);
    ASSERT_TRUE(dunst.waitForDisplayed(1));
    // The server dies while a run is open. The run must end as dismissed, and the agent itself
    // must keep running.
    dunst.kill();
    const std::optional<RunResult> gone = resultOf(reply);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->outcome, RunOutcome::dismissed);
    EXPECT_EQ(exitCodeForResult(*gone, &waiting), ExitCode::dismissed);
    EXPECT_TRUE(agent->running());
}

TEST_F(BannerProgramTest, WithoutANotificationServerTheBannerIsAWindow) {
    // No DunstServer is started here, so the agent has no notification server.
    ASSERT_NO_FATAL_FAILURE(startAgent());
    auto reply = present("run-1", twoButtonBanner("dialog-1"));
    ASSERT_TRUE(test::waitUntil([&] { return relayed("Notifications not allowed; showing banner as window"); }));
    EXPECT_FALSE(display.waitForWindow("^Restart needed$").empty());
    // The banner is now an open window, so the run has not replied.
    EXPECT_FALSE(daemon.peek(reply).has_value());
}

} // namespace
} // namespace tallowick
