// Session events through the real programs: the console user's agent
// watches fake logind and systemd user manager services on her bus, and the
// daemon fires the workflows of a wake, an unlock and a watched application
// launch, whose dialogs come back to her screen as windows.

#include "EndToEndSupport.hpp"
#include "Support/SessionEventFakes.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tallowick::endtoend
