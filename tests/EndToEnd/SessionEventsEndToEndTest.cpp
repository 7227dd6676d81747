// Session events through the real programs: the console user's agent
// watches fake logind and systemd user manager services on her bus, and the
// daemon fires the workflows of a wake, an unlock and a watched application
// launch, whose dialogs come back to her screen as windows.

#include "EndToEndSupport.hpp"
#include "Support/FakeDBusService.hpp"

#include <gtest/gtest.h>

namespace tallowick::endtoend {
namespace {

using test::DaemonHarness;

std::vector<std::string> asAlice() {
    return {"/usr/bin/setpriv", "--reuid", "1001", "--regid", "1001", "--clear-groups", "--"};
}

// Critical: each comes at once, whatever the pause the agent asks for
// after a dialog or an unlock.
const char* const workflows = R"(
  "Dialogs": [{"ID": "woke", "Title": "Woke", "Priority": "critical"},
              {"ID": "unlocked", "Title": "Unlocked", "Priority": "critical"},
              {"ID": "player", "Title": "Player", "Priority": "critical"}],
  "Workflows": [
    {"ID": "w", "DialogID": "woke", "Triggers": ["wake"]},
    {"ID": "u", "DialogID": "unlocked", "Triggers": ["unlock"]},
    {"ID": "a", "DialogID": "player", "Triggers": [{"Type": "appLaunched", "BundleID": "org.gnome.Totem"}]}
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
        agent = daemon.startAgent(desktop.display(), *bus);
        ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Connected to daemon") > 0; })) << logs();
        // The agent subscribes once it watches.
        ASSERT_TRUE(waitUntil([&] { return !userManager->calls("Subscribe").empty(); })) << logs();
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
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(SessionEventsEndToEnd, WakeUnlockAndAWatchedLaunchBringTheirDialogs) {
    logind->emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(desktop.press("^Woke$")) << logs();

    logind->setProperty(sessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(desktop.press("^Unlocked$")) << logs();

    // One launch, announced twice.
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    ASSERT_TRUE(desktop.press("^Player$")) << logs();
    EXPECT_TRUE(waitUntil([&] { return daemon.countLog("Result: button") == 3; })) << logs();
    EXPECT_EQ(daemon.countLog("Presenting 'player'"), 1u) << logs();
}

} // namespace
} // namespace tallowick::endtoend
