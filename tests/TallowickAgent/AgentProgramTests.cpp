// The agent program itself under Xvfb, against a daemon of the test's own
// in development mode: a presented run is a real window that a key press
// answers, a dismissal closes it, and losing the daemon closes it too.

#include "AgentTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/DaemonHarness.hpp"
#include "Support/Polling.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tallowick {
namespace {

using namespace agenttest;

class AgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok());
        ASSERT_TRUE(desktop.session.ok() && desktop.system.ok());
    }

    std::vector<std::string> environment() const {
        return {"DISPLAY=" + display.name(),
                "QT_QPA_PLATFORM=xcb",
                "TALLOWICK_DEV=1",
                "XDG_RUNTIME_DIR=" + runtime.string(),
                "DBUS_SESSION_BUS_ADDRESS=" + desktop.session.address(),
                "DBUS_SYSTEM_BUS_ADDRESS=" + desktop.system.address(),
                "HOME=" + desktop.folder.path().string(),
                "NO_AT_BRIDGE=1",
                "TALLOWICK_APPEARANCE=light",
                // The X keyboard library trips the sanitizer's strict
                // string checks; leaks of Qt's teardown are not ours.
                "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    }

    std::unique_ptr<test::BackgroundProcess> startAgent(std::vector<std::string> arguments = {}) {
        return std::make_unique<test::BackgroundProcess>(test::DaemonHarness::agentPath(), arguments,
                                                         test::BackgroundProcess::Options{environment(), true});
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return test::waitUntil(condition, timeout);
    }

    bool windowShown(const std::string& title) { return display.windowShown("^" + title + "$"); }

    test::VirtualDisplay display{{.windowManager = true}};
    FakeDesktop desktop;
    std::filesystem::path runtime = [this] {
        auto path = desktop.folder / "runtime";
        return path;
    }();
    StandInDaemon daemon{runtime / "com.copperfen.Tallowick.daemon.dev.sock"};
};

// Whether the process waits to take a file lock (a line "N: -> FLOCK ..."
// of /proc/locks names it).
bool waitsForAFileLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, mode;
        pid_t holder = 0;
        if (words >> number >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" && kind == "FLOCK" &&
            holder == pid)
            return true;
    }
    return false;
}

std::string presentPayload(const std::string& runID, const std::string& title) {
    PresentRequest request;
    request.run.id = runID;
    request.run.dialog = simpleDialog("dialog-" + runID);
    request.run.dialog.title = LocalizedText(title);
    return encodeRequest(AgentRequest::Present{request});
}

TEST_F(AgentProgramTest, ARunIsAWindowThatAKeyAnswers) {
    daemon.listen();
    auto agent = startAgent();
    ASSERT_TRUE(waitFor([&] { return daemon.hellos() == 1; })) << "the agent never said hello";
    auto reply = std::make_shared<std::optional<std::string>>();
    daemon.askLater(presentPayload("run-1", "Hello"), reply);
    ASSERT_TRUE(waitFor([&] { return windowShown("Hello"); }));
    ASSERT_TRUE(display.press(display.waitForWindow("^Hello$"), "Return"));
    ASSERT_TRUE(waitFor([&] { return daemon.peek(reply).has_value(); }));
    const auto response = decodeResponse(*daemon.peek(reply));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(reply);
    const RunResult& result = response->as<AgentResponse::Result>()->result;
    EXPECT_EQ(result.outcome, RunOutcome::button);
    EXPECT_EQ(result.button, "ok");
    EXPECT_EQ(result.runID, "run-1");
    EXPECT_TRUE(waitFor([&] { return !windowShown("Hello"); }));
}

TEST_F(AgentProgramTest, DismissClosesItsWindowAndALostDaemonLeavesTheOther) {
    daemon.listen();
    auto agent = startAgent();
    ASSERT_TRUE(waitFor([&] { return daemon.hellos() == 1; }));
    auto first = std::make_shared<std::optional<std::string>>();
    auto second = std::make_shared<std::optional<std::string>>();
    daemon.askLater(presentPayload(runOne, "First"), first);
    daemon.askLater(presentPayload(runTwo, "Second"), second);
    ASSERT_TRUE(waitFor([&] { return windowShown("First") && windowShown("Second"); }));

    const auto dismissed = decodeResponse(daemon.ask(encodeRequest(AgentRequest::Dismiss{runOne})));
    EXPECT_EQ(dismissed, (AgentResponse{AgentResponse::Ok{}}));
    ASSERT_TRUE(waitFor([&] { return daemon.peek(first).has_value(); }));
    const auto result = decodeResponse(*daemon.peek(first));
    ASSERT_TRUE(result && result->as<AgentResponse::Result>());
    EXPECT_EQ(result->as<AgentResponse::Result>()->result.outcome, RunOutcome::cancelled);
    EXPECT_TRUE(waitFor([&] { return !windowShown("First"); }));
    // One look at the window list can miss a window on a busy machine; the
    // other run's window must still be there when asked again.
    EXPECT_TRUE(waitFor([&] { return windowShown("Second"); }));

    // The daemon goes (it restarts, say): the other window stays, and the
    // agent comes back once the daemon listens again, naming the run it
    // still shows. A daemon that no longer knows it has it dismissed.
    daemon.stop();
    daemon.listen();
    EXPECT_TRUE(waitFor([&] { return daemon.hellos() == 2; }));
    EXPECT_TRUE(windowShown("Second"));
    std::vector<std::string> named;
    for (const DaemonRequest& request : daemon.received())
        if (const auto* hello = request.as<DaemonRequest::Hello>())
            named = hello->hello.presentedRuns;
    EXPECT_EQ(named, std::vector<std::string>{runTwo});
    EXPECT_EQ(decodeResponse(daemon.ask(encodeRequest(AgentRequest::Dismiss{runTwo}))),
              (AgentResponse{AgentResponse::Ok{}}));
    EXPECT_TRUE(waitFor([&] { return !windowShown("Second"); }));
    EXPECT_TRUE(agent->running());
}

// One agent per session, however many are started: a second agent of the
// same session (here: the same display, with no logind) waits without
// connecting, and serves once the first has gone. An agent of the login
// window is another matter.
TEST_F(AgentProgramTest, ASecondAgentOfTheSessionWaitsAndTakesOverWhenTheFirstEnds) {
    daemon.listen();
    auto first = startAgent();
    ASSERT_TRUE(waitFor([&] { return daemon.hellos() == 1; })) << "the agent never said hello";
    auto second = startAgent();
    ASSERT_TRUE(waitFor([&] { return waitsForAFileLock(second->pid()); })) << "the second agent is not waiting";
    auto loginWindow = startAgent({"--loginwindow"});
    ASSERT_TRUE(waitFor([&] { return daemon.hellos() == 2; }));
    EXPECT_TRUE(waitsForAFileLock(second->pid()));

    EXPECT_EQ(first->stop(9), 128 + 9);
    ASSERT_TRUE(waitFor([&] { return daemon.hellos() == 3; })) << "the second agent did not take over";
    EXPECT_TRUE(second->running());
    EXPECT_TRUE(loginWindow->running());
}

TEST_F(AgentProgramTest, AtTheLoginWindowItRegistersAsTheLoginWindowAgent) {
    daemon.listen();
    auto agent = startAgent({"--loginwindow"});
    ASSERT_TRUE(waitFor([&] { return daemon.hellos() == 1; }));
    const auto received = daemon.received();
    const auto* hello = received.at(0).as<DaemonRequest::Hello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->hello.session, SessionKind::loginwindow);
    EXPECT_EQ(hello->hello.user, std::nullopt);
}

} // namespace
} // namespace tallowick
