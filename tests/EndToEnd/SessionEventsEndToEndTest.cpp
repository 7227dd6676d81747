// Session events through the real programs: the console user's agent
// watches fake logind and systemd user manager services on her bus, and the
// daemon fires the workflows of a wake, an unlock and a watched application
// launch, whose dialogs come back to her screen as windows.

#include "EndToEndSupport.hpp"
#include "Support/FakeDBusService.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tallowick::endtoend {
namespace {

using test::DaemonHarness;

std::vector<std::string> asAlice() {
    return {"/usr/bin/setpriv", "--reuid", "1001", "--regid", "1001", "--clear-groups", "--"};
}

// Critical: each comes at once, whatever the pause the agent asks for
// after a dialog or an unlock. The first three end by themselves, so that
// one event's dialog never waits for a key press to let the next one in.
const char* const workflows = R"(
  "Dialogs": [{"ID": "woke", "Title": "Woke", "Priority": "critical", "TimeoutSeconds": 1},
              {"ID": "unlocked", "Title": "Unlocked", "Priority": "critical", "TimeoutSeconds": 1},
              {"ID": "player", "Title": "Player", "Priority": "critical", "TimeoutSeconds": 1},
              {"ID": "office", "Title": "Office", "Priority": "critical"},
              {"ID": "office-again", "Title": "Office again", "Priority": "critical"},
              {"ID": "home", "Title": "Home", "Priority": "critical"}],
  "Workflows": [
    {"ID": "w", "DialogID": "woke", "Triggers": ["wake"]},
    {"ID": "u", "DialogID": "unlocked", "Triggers": ["unlock"]},
    {"ID": "a", "DialogID": "player", "Triggers": [{"Type": "appLaunched", "BundleID": "org.gnome.Totem"}]},
    {"ID": "n", "DialogID": "office", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.Editor"}],
     "Eligibility": {"Type": "network", "Match": {"SSID": "Office"}}},
    {"ID": "h", "DialogID": "home", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.Editor"}],
     "Eligibility": {"Type": "network", "Match": {"SSID": "Home"}}},
    {"ID": "n2", "DialogID": "office-again", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.Viewer"}],
     "Eligibility": {"Type": "network", "Match": {"SSID": "Office"}}}
  ])";

const char* const sessionPath = "/org/freedesktop/login1/session/_32";

class SessionEventsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DESKTOP_HARNESS();
        ASSERT_TRUE(desktop.ok()) << "no display";
        daemon.writePreferences("com.copperfen.Tallowick.plist", preferencesWithoutGrace(workflows));
        daemon.start();
        bus = daemon.userBus(1001);
        ASSERT_TRUE(bus->ok()) << "no session bus";
        logind = std::make_unique<test::FakeDBusService>(bus->address(), std::string(R"({"names": ["org.freedesktop.login1"],
            "methods": {"/org/freedesktop/login1 org.freedesktop.login1.Manager.GetSessionByPID":
                          {"signature": "o", "reply": [")") + sessionPath + R"("]}},
            "properties": {")" + sessionPath + R"( org.freedesktop.login1.Session":
                          {"LockedHint": {"signature": "b", "value": true}}}})", asAlice());
        ASSERT_TRUE(logind->ok()) << logind->failure();
        userManager = std::make_unique<test::FakeDBusService>(bus->address(), R"({"names": ["org.freedesktop.systemd1"],
            "methods": {"/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager.Subscribe": {}}})", asAlice());
        ASSERT_TRUE(userManager->ok()) << userManager->failure();
        networkManager = std::make_unique<test::FakeDBusService>(bus->address(), R"({"names": ["org.freedesktop.NetworkManager"],
            "methods": {"/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.GetDevices":
                          {"signature": "ao", "reply": [["/dev/3"]]}},
            "properties": {
              "/dev/3 org.freedesktop.NetworkManager.Device": {"DeviceType": {"signature": "u", "value": 2}},
              "/dev/3 org.freedesktop.NetworkManager.Device.Wireless":
                  {"ActiveAccessPoint": {"signature": "o", "value": "/ap/1"}},
              "/ap/1 org.freedesktop.NetworkManager.AccessPoint":
                  {"Ssid": {"signature": "ay", "value": [79, 102, 102, 105, 99, 101]}}}})", asAlice());
        ASSERT_TRUE(networkManager->ok()) << networkManager->failure();
        agent = daemon.startAgent(desktop.display(), *bus);
        ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Connected to daemon") > 0; })) << logs();
        // The agent subscribes last of its watchers; the bus may still be
        // telling it who owns the services it listens to, and a signal
        // before that would not be taken as theirs.
        ASSERT_TRUE(waitUntil([&] { return !userManager->calls("Subscribe").empty(); })) << logs();
        ASSERT_FALSE(logind->calls("Get").empty()) << "the agent never read whether its session is locked";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    std::string logs() {
        std::string text = "daemon log:";
        for (const std::string& line : daemon.logLines())
            text += "\n  " + line;
        return text + "\nagent:\n" + (agent ? agent->log() : std::string());
    }

    void unitNew(const std::string& unit) {
        userManager->emitSignal("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew", "so",
                                R"([")" + unit + R"(", "/org/freedesktop/systemd1/unit/x"])");
    }

    Desktop desktop;
    DaemonHarness daemon;
    std::unique_ptr<test::PrivateBus> bus;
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

    logind->setProperty(sessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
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
