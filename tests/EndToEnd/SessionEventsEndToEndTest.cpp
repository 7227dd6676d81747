// Session events through the real programs: the console user's agent
// watches fake logind and systemd user manager services on her bus, and the
// daemon fires the workflows of a wake, an unlock and a watched application
// launch, whose dialogs come back to her screen as windows.

#include "EndToEndSupport.hpp"
#include "Support/SessionEventFakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace tallowick::endtoend {
namespace {

using test::fakeSessionPath;

class SessionEventsEndToEnd : public AliceDesktop {
protected:
    // The first three dialogs end by themselves, so that one event's dialog
    // never waits for a key press to let the next one in.
    std::string preferences() const override { return preferencesWithoutGrace(test::sessionEventWorkflowsJSON(1)); }

    void SetUp() override {
        AliceDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        logind = std::make_unique<test::FakeDBusService>(bus->address(), test::fakeLogindDescription(), asAlice());
        ASSERT_TRUE(logind->ok()) << logind->failure();
        userManager =
            std::make_unique<test::FakeDBusService>(bus->address(), test::fakeUserManagerDescription(), asAlice());
        ASSERT_TRUE(userManager->ok()) << userManager->failure();
        networkManager =
            std::make_unique<test::FakeDBusService>(bus->address(), test::fakeNetworkManagerDescription(), asAlice());
        ASSERT_TRUE(networkManager->ok()) << networkManager->failure();
        agent = startAgent();
        ASSERT_FALSE(HasFailure());
        // The agent subscribes last of its watchers; the bus may still be
        // telling it who owns the services it listens to, and a signal
        // before that would not be taken as theirs.
        ASSERT_TRUE(waitUntil([&] { return !userManager->calls("Subscribe").empty(); })) << logs();
        ASSERT_FALSE(logind->calls("Get").empty()) << "the agent never read whether its session is locked";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    std::string logs() { return AliceDesktop::logs(agent.get()); }

    void unitNew(const std::string& unit) { test::announceUnit(*userManager, unit); }

    std::unique_ptr<test::FakeDBusService> logind;
    std::unique_ptr<test::FakeDBusService> userManager;
    std::unique_ptr<test::FakeDBusService> networkManager;
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(SessionEventsEndToEnd, WakeUnlockAndAWatchedLaunchBringTheirDialogs) {
    // Each dialog shows and ends by its time-out before the next event.
    auto shownAndGone = [&](const std::string& dialogID, const std::string& title) {
        return waitUntil([&] { return daemon.countLog("Presenting '" + dialogID + "'") == 1; },
                         std::chrono::seconds(60)) &&
               waitUntil([&] { return !desktop.windowShown("^" + title + "$"); }, std::chrono::seconds(60));
    };
    logind->emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(shownAndGone("woke", "Woke")) << logs();

    logind->setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(shownAndGone("unlocked", "Unlocked")) << logs();

    // One launch, announced twice.
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    ASSERT_TRUE(shownAndGone("player", "Player")) << logs();
    EXPECT_TRUE(waitUntil([&] { return daemon.countLog("Result: timeout") == 3; }, std::chrono::seconds(60))) << logs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(daemon.countLog("Presenting 'player'"), 1u) << logs();
}

TEST_F(SessionEventsEndToEnd, TheWiFiNameMeetsItsConditionAlsoAfterTheDaemonRestarts) {
    // The name follows the acknowledgement; give the daemon a moment for it.
    ASSERT_TRUE(waitUntil([&] { return !networkManager->calls("GetDevices").empty(); })) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unitNew("app-org.example.Editor@1.service");
    ASSERT_TRUE(desktop.press("^Office$")) << logs();

    // A new daemon knows no name until the agent tells it again, which it
    // does although the network did not change.
    EXPECT_EQ(daemon.stop(), 0);
    const std::size_t samples = networkManager->calls("GetDevices").size();
    daemon.start();
    ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Connected to daemon") > 0; })) << logs();
    ASSERT_TRUE(waitUntil([&] { return networkManager->calls("GetDevices").size() > samples; })) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unitNew("app-org.example.Viewer@2.service");
    ASSERT_TRUE(desktop.press("^Office again$")) << logs();
    EXPECT_EQ(daemon.countLog("Presenting 'home'"), 0u) << logs();
}

// Started by her systemd manager (`systemctl --user`), alice's agent is in
// no logind session: it still serves her graphical session. Its unlock is
// that session's, and a new agent process in the same session is no new
// login.
class AgentInNoSession : public AliceDesktop {
protected:
    std::string preferences() const override {
        return preferencesWithoutGrace(R"(
  "Dialogs": [{"ID": "hello", "Title": "Hello", "Priority": "critical", "TimeoutSeconds": 1},
              {"ID": "unlocked", "Title": "Unlocked", "Priority": "critical", "TimeoutSeconds": 1},
              {"ID": "woke", "Title": "Woke", "Priority": "critical", "TimeoutSeconds": 1}],
  "Workflows": [{"ID": "l", "DialogID": "hello", "Triggers": ["login"]},
                {"ID": "u", "DialogID": "unlocked", "Triggers": ["unlock"]},
                {"ID": "w", "DialogID": "woke", "Triggers": ["wake"]}])");
    }

    void SetUp() override {
        AliceDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        logind = std::make_unique<test::FakeDBusService>(
            bus->address(), test::fakeLogindDescription(true, test::AgentProcessIn::noSession), asAlice());
        ASSERT_TRUE(logind->ok()) << logind->failure();
    }

    // Whether the dialog was presented at least once.
    bool presented(const std::string& dialogID) { return daemon.countLog("Presenting '" + dialogID + "'") > 0; }

    // Sends `event` again until its dialog is presented: a new agent may
    // still be learning who owns logind's name and ignore what comes first.
    bool presentedAfter(const std::function<void()>& event, const std::string& dialogID) {
        for (int attempt = 0; attempt < 30 && !presented(dialogID); ++attempt) {
            event();
            waitUntil([&] { return presented(dialogID); }, std::chrono::seconds(2));
        }
        return presented(dialogID);
    }

    std::unique_ptr<test::FakeDBusService> logind;
};

TEST_F(AgentInNoSession, ItServesItsUsersGraphicalSession) {
    auto agent = startAgent();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Connected to daemon") == 1; })) << logs(agent.get());
    // Its session is found by id, as logind knows no session of its pid.
    ASSERT_FALSE(logind->calls("GetSession").empty()) << logs(agent.get());
    EXPECT_EQ(logind->calls("GetSession").at(0).args, std::string("[\"") + test::fakeSessionID + "\"]");
    ASSERT_TRUE(waitUntil([&] { return presented("hello"); }, std::chrono::seconds(60))) << logs(agent.get());
    ASSERT_TRUE(presentedAfter(
        [&] {
            logind->setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "true");
            logind->setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
        },
        "unlocked"))
        << logs(agent.get());

    // A new process of the agent serves the same session: no second login.
    // (Its registration would have queued that run before the wake's.)
    agent->kill();
    agent = startAgent();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Connected to daemon") == 2; })) << logs(agent.get());
    ASSERT_TRUE(presentedAfter(
        [&] {
            logind->emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                               "[false]");
        },
        "woke"))
        << logs(agent.get());
    EXPECT_EQ(daemon.countLog("Presenting 'hello'"), 1u) << logs(agent.get());
}

} // namespace
} // namespace tallowick::endtoend
