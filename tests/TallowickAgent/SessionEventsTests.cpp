// The session events of a Linux desktop against fake logind, screensaver,
// systemd user manager and NetworkManager services on private buses, and a
// fixture /proc for the fallback that looks at processes.

#include "TallowickAgent/SessionEventsDesktop.hpp"

#include "BannerTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/Qt/MainThreadTicks.hpp"
#include "Support/SessionEventFakes.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace tallowick {
namespace {

using namespace agenttest;
using namespace std::string_literals;

using test::fakeSessionPath;

class SessionEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        ASSERT_TRUE(session.ok() && system.ok());
    }

    void start() {
        events->start({.unlocked = [this] { ++unlocks; },
                       .woke = [this] { ++wakes; },
                       .applicationLaunched = [this](std::string id) { launched.push_back(id); }});
    }

    // The Wi-Fi name of one sample, once it has come back.
    std::optional<std::string> sampledSSID() {
        auto name = std::make_shared<std::optional<std::optional<std::string>>>();
        events->currentSSID([name](std::optional<std::string> ssid) { *name = std::move(ssid); });
        EXPECT_TRUE(runQtUntil([&] { return name->has_value(); })) << "the sample never came back";
        return name->value_or(std::nullopt);
    }

    // Bus connections need the application object first.
    bool applicationReady = (ensureApplication(), true);
    test::PrivateBus session;
    test::PrivateBus system;
    test::TempDirectory proc{"tallowick-proc"};
    std::shared_ptr<DesktopBuses> buses = std::make_shared<DesktopBuses>(session.address(), system.address());
    std::shared_ptr<HandTimedLoop> loop = std::make_shared<HandTimedLoop>();
    std::shared_ptr<DesktopSessionEvents> events = std::make_shared<DesktopSessionEvents>(buses, loop, proc.path());
    int unlocks = 0;
    int wakes = 0;
    std::vector<std::string> launched;
};

TEST_F(SessionEventsTest, LogindReportsWakeAndTheSessionsUnlock) {
    test::FakeDBusService logind(system.address(), test::fakeLogindDescription(true));
    ASSERT_TRUE(logind.ok()) << logind.failure();
    start();
    ASSERT_TRUE(runQtUntil([&] { return events->watchesSession(); }));
    EXPECT_EQ(logind.calls("GetSessionByPID").at(0).args, "[" + std::to_string(::getpid()) + "]");

    // Going to sleep is no wake; coming back is.
    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[true]");
    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(runQtUntil([&] { return wakes == 1; }));

    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(runQtUntil([&] { return unlocks == 1; }));
    // Unlocked again without a lock in between: nothing new. A wake sent
    // after the lock and the next unlock comes once they are in.
    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "true");
    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(runQtUntil([&] { return wakes == 2; }));
    EXPECT_EQ(unlocks, 2);
}

// Logind may announce that LockedHint changed without its value; each such
// announcement is a reading of its own. The readings' answers are held and
// then given in the order asked: the first sees the session locked, the
// second unlocked, which is an unlock. A reading still out when the session
// announces a value is older than that value: its answer changes nothing.
TEST_F(SessionEventsTest, EachLockReadingCountsAndNoneUndoesANewerValue) {
    test::FakeDBusService logind(system.address(), test::fakeLogindDescription(false));
    ASSERT_TRUE(logind.ok()) << logind.failure();
    start();
    ASSERT_TRUE(runQtUntil([&] { return events->watchesSession(); }));
    const std::string get = std::string(fakeSessionPath) + " org.freedesktop.DBus.Properties.Get";
    ASSERT_TRUE(logind.setMethod(get, R"({"hold": true})"));
    const auto changedWithoutValue = [&] {
        return logind.emitSignal(fakeSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                                 R"(["org.freedesktop.login1.Session", {}, ["LockedHint"]])");
    };
    const auto announced = [&](bool locked) {
        logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", locked ? "true" : "false");
    };
    const std::string lockedAnswer = R"({"signature": "v", "reply": [{"$v": ["b", true]}]})";
    const std::string unlockedAnswer = R"({"signature": "v", "reply": [{"$v": ["b", false]}]})";
    const std::size_t before = logind.calls("Get").size();

    ASSERT_TRUE(changedWithoutValue());
    ASSERT_TRUE(changedWithoutValue());
    ASSERT_TRUE(runQtUntil([&] { return logind.calls("Get").size() == before + 2; }));
    ASSERT_TRUE(logind.release(get, lockedAnswer));
    ASSERT_TRUE(logind.release(get, unlockedAnswer));
    ASSERT_TRUE(runQtUntil([&] { return unlocks == 1; })) << "the unlock was lost";

    // Locked, and a reading goes out; then the session says it is unlocked.
    announced(true);
    ASSERT_TRUE(changedWithoutValue());
    ASSERT_TRUE(runQtUntil([&] { return logind.calls("Get").size() == before + 3; }));
    announced(false);
    ASSERT_TRUE(runQtUntil([&] { return unlocks == 2; }));
    // The reading's late answer (locked) is older than that: once the next
    // lock and unlock are heard, they are the only unlock since.
    // A wake, sent after them, comes once logind's earlier words are in.
    ASSERT_TRUE(logind.release(get, lockedAnswer));
    announced(false);
    announced(true);
    announced(false);
    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(runQtUntil([&] { return wakes == 1; }));
    EXPECT_EQ(unlocks, 3);
}

// Started by the user's systemd manager, the agent is in no session of its
// own: it watches the one it serves, found by its id.
TEST_F(SessionEventsTest, AnAgentInNoSessionWatchesTheSessionItServes) {
    test::FakeDBusService logind(system.address(), test::fakeLogindDescription(true, test::AgentProcessIn::noSession));
    ASSERT_TRUE(logind.ok()) << logind.failure();
    events = std::make_shared<DesktopSessionEvents>(buses, loop, proc.path(),
                                                    [] { return std::optional<std::string>(test::fakeSessionID); });
    start();
    ASSERT_TRUE(runQtUntil([&] { return events->watchesSession(); }));
    EXPECT_EQ(logind.calls("GetSession").at(0).args, std::string("[\"") + test::fakeSessionID + "\"]");
    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(runQtUntil([&] { return unlocks == 1; }));
}

TEST_F(SessionEventsTest, SignalsFromAnotherConnectionAreNotBelieved) {
    test::FakeDBusService logind(system.address(), test::fakeLogindDescription(true));
    ASSERT_TRUE(logind.ok());
    test::FakeDBusService impostor(system.address(), R"({"names": ["org.example.Impostor"]})");
    ASSERT_TRUE(impostor.ok());
    start();
    impostor.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    // logind's own, sent after the impostor's has been passed on.
    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(runQtUntil([&] { return wakes >= 1; }));
    EXPECT_EQ(wakes, 1);
}

// The screensaver ending without having started is no unlock. (A launch
// that the user manager announces after the screensaver's signals comes
// once they are in.)
TEST_F(SessionEventsTest, TheScreensaverEndingIsAnUnlock) {
    test::FakeDBusService screensaver(session.address(), R"({"names": ["org.freedesktop.ScreenSaver"]})");
    test::FakeDBusService manager(session.address(), test::fakeUserManagerDescription());
    ASSERT_TRUE(screensaver.ok());
    ASSERT_TRUE(manager.ok());
    start();
    ASSERT_TRUE(runQtUntil([&] { return events->watchesUnits(); }));
    screensaver.emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                           "[false]");
    screensaver.emitSignal("/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", "b", "[true]");
    screensaver.emitSignal("/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", "b", "[false]");
    test::announceUnit(manager, "app-gnome-org.example.Marker-1.scope");
    ASSERT_TRUE(runQtUntil([&] { return launched.size() == 1; }));
    EXPECT_EQ(unlocks, 1);
}

TEST_F(SessionEventsTest, TheUserManagerAnnouncesEachApplicationUnitOnce) {
    test::FakeDBusService manager(session.address(), test::fakeUserManagerDescription());
    ASSERT_TRUE(manager.ok());
    start();
    ASSERT_TRUE(runQtUntil([&] { return events->watchesUnits(); }));
    EXPECT_EQ(manager.calls("Subscribe").size(), 1u);
    auto unitNew = [&](const std::string& unit) { test::announceUnit(manager, unit); };
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    unitNew("session-2.scope");
    unitNew("app-org.example.Editor@1a2b.service");
    // A second report of the first unit would come before the second.
    ASSERT_TRUE(runQtUntil([&] { return launched.size() == 2; }));
    EXPECT_EQ(launched, (std::vector<std::string>{"org.gnome.Totem", "org.example.Editor"}));

    // Gone and started again: a new launch.
    manager.emitSignal("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitRemoved", "so",
                       R"(["app-gnome-org.gnome.Totem-4711.scope", "/org/freedesktop/systemd1/unit/x"])");
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    ASSERT_TRUE(runQtUntil([&] { return launched.size() == 3; }));
    EXPECT_TRUE(loop->running().empty());
}

TEST_F(SessionEventsTest, WithoutAUserManagerNewProcessesOfApplicationsCount) {
    proc.write("100/environ", "HOME=/x\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Totem.desktop\0"s);
    proc.write("100/cgroup", "0::/user.slice\n");
    start();
    // Nobody takes the subscription: the processes are looked at instead.
    ASSERT_TRUE(runQtUntil([&] { return !loop->running().empty(); }));
    EXPECT_FALSE(events->watchesUnits());
    EXPECT_EQ(loop->running(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    loop->fireAll();
    EXPECT_TRUE(launched.empty()) << "running before the first look is no launch";

    proc.write("200/environ", "PATH=/bin");
    proc.write("200/cgroup", "0::/user.slice/user-0.slice/user@0.service/app.slice/app-org.example.Editor@9f.service\n");
    proc.write("201/environ", "GIO_LAUNCHED_DESKTOP_FILE=/x/org.gnome.Totem.desktop\0"s);
    loop->fireAll();
    EXPECT_EQ(launched, (std::vector<std::string>{"org.example.Editor"}));
    loop->fireAll();
    EXPECT_EQ(launched.size(), 1u);

    // All its processes gone, then one again.
    std::filesystem::remove_all(proc / "200");
    loop->fireAll();
    proc.write("300/cgroup", "0::/app-org.example.Editor@77.service\n");
    loop->fireAll();
    EXPECT_EQ(launched, (std::vector<std::string>{"org.example.Editor", "org.example.Editor"}));
}

TEST_F(SessionEventsTest, TheWiFiNameIsTheActiveAccessPointsOfTheWirelessDevice) {
    EXPECT_EQ(sampledSSID(), std::nullopt) << "no network manager";
    test::FakeDBusService networkManager(system.address(), R"({"names": ["org.freedesktop.NetworkManager"],
        "methods": {"/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.GetDevices":
                      {"signature": "ao", "reply": [["/dev/1", "/dev/2"]]}},
        "properties": {
          "/dev/1 org.freedesktop.NetworkManager.Device": {"DeviceType": {"signature": "u", "value": 1}},
          "/dev/2 org.freedesktop.NetworkManager.Device": {"DeviceType": {"signature": "u", "value": 2}},
          "/dev/2 org.freedesktop.NetworkManager.Device.Wireless":
              {"ActiveAccessPoint": {"signature": "o", "value": "/ap/5"}},
          "/ap/5 org.freedesktop.NetworkManager.AccessPoint":
              {"Ssid": {"signature": "ay", "value": [79, 102, 102, 105, 99, 101, 255]}}}})");
    ASSERT_TRUE(networkManager.ok()) << networkManager.failure();
    EXPECT_EQ(sampledSSID(), "Offic" "e\xEF\xBF\xBD");

    networkManager.setProperty("/dev/2", "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
                               R"("/")");
    EXPECT_EQ(sampledSSID(), std::nullopt) << "not associated";
}

// logind and the user manager hold their start-up answers (each question
// may take ten minutes here). The main thread turns all the while, the
// screensaver's unlock is heard meanwhile, and each answer is taken
// whenever it comes.
TEST_F(SessionEventsTest, StartUpQuestionsThatAreNotAnsweredHoldUpNeitherTheMainThreadNorTheOtherWatchers) {
    const std::string byPID = "/org/freedesktop/login1 org.freedesktop.login1.Manager.GetSessionByPID";
    const std::string subscribe = "/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager.Subscribe";
    test::FakeDBusService logind(system.address(), R"({"names": ["org.freedesktop.login1"],
        "methods": {")" + byPID + R"(": {"hold": true}},
        "properties": {")" + std::string(fakeSessionPath) + R"( org.freedesktop.login1.Session":
            {"LockedHint": {"signature": "b", "value": true}}}})");
    test::FakeDBusService manager(session.address(), R"({"names": ["org.freedesktop.systemd1"],
        "methods": {")" + subscribe + R"(": {"hold": true}}})");
    test::FakeDBusService screensaver(session.address(), R"({"names": ["org.freedesktop.ScreenSaver"]})");
    ASSERT_TRUE(logind.ok()) << logind.failure();
    ASSERT_TRUE(manager.ok()) << manager.failure();
    ASSERT_TRUE(screensaver.ok()) << screensaver.failure();
    events = std::make_shared<DesktopSessionEvents>(buses, loop, proc.path(), nullptr, std::chrono::minutes(10));
    test::MainThreadTicks ticks;
    start();
    ASSERT_TRUE(runQtUntil([&] {
        return logind.calls("GetSessionByPID").size() == 1 && manager.calls("Subscribe").size() == 1;
    }));
    const int before = ticks.count();
    ASSERT_TRUE(runQtUntil([&] { return ticks.count() >= before + 3; }));
    EXPECT_FALSE(events->watchesSession());
    EXPECT_FALSE(events->watchesUnits());
    EXPECT_TRUE(loop->running().empty()) << "no look at the processes while the user manager may still answer";

    screensaver.emitSignal("/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", "b", "[true]");
    screensaver.emitSignal("/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", "b", "[false]");
    ASSERT_TRUE(runQtUntil([&] { return unlocks == 1; }));

    ASSERT_TRUE(manager.release(subscribe, "{}"));
    ASSERT_TRUE(runQtUntil([&] { return events->watchesUnits(); }));
    EXPECT_TRUE(loop->running().empty());
    ASSERT_TRUE(logind.release(byPID, std::string(R"({"signature": "o", "reply": [")") + fakeSessionPath + R"("]})"));
    ASSERT_TRUE(runQtUntil([&] { return events->watchesSession(); }));
    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(runQtUntil([&] { return unlocks == 2; }));
}

// NetworkManager holds its list of devices: the sample waits without
// holding the main thread, and goes on whenever the list comes.
TEST_F(SessionEventsTest, AWiFiSampleWaitsForNetworkManagerWithoutHoldingTheMainThread) {
    const std::string getDevices = "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.GetDevices";
    nlohmann::json description = nlohmann::json::parse(test::fakeNetworkManagerDescription());
    description["methods"][getDevices] = {{"hold", true}};
    test::FakeDBusService networkManager(system.address(), description.dump());
    ASSERT_TRUE(networkManager.ok()) << networkManager.failure();
    events = std::make_shared<DesktopSessionEvents>(buses, loop, proc.path(), nullptr, std::chrono::minutes(10));
    test::MainThreadTicks ticks;
    auto name = std::make_shared<std::optional<std::optional<std::string>>>();
    events->currentSSID([name](std::optional<std::string> ssid) { *name = std::move(ssid); });
    ASSERT_TRUE(runQtUntil([&] { return networkManager.calls("GetDevices").size() == 1; }));
    const int before = ticks.count();
    ASSERT_TRUE(runQtUntil([&] { return ticks.count() >= before + 3; }));
    EXPECT_FALSE(name->has_value());

    ASSERT_TRUE(networkManager.release(getDevices, R"({"signature": "ao", "reply": [["/dev/3"]]})"));
    ASSERT_TRUE(runQtUntil([&] { return name->has_value(); }));
    EXPECT_EQ(**name, "Office");
}

// A network manager that owns its name but never answers gives no name
// once the sample's call has run out of time.
TEST_F(SessionEventsTest, ANetworkManagerThatNeverAnswersGivesNoName) {
    test::FakeDBusService networkManager(system.address(),
                                         R"({"names": ["org.freedesktop.NetworkManager"], "silent": true})");
    ASSERT_TRUE(networkManager.ok()) << networkManager.failure();
    events = std::make_shared<DesktopSessionEvents>(buses, loop, proc.path(), nullptr, std::chrono::milliseconds(50));
    EXPECT_EQ(sampledSSID(), std::nullopt);
    // The call ran out of time in the agent; the bus may hand it to the
    // silent service later still.
    EXPECT_TRUE(runQtUntil([&] { return networkManager.calls("GetDevices").size() == 1; }))
        << networkManager.calls("GetDevices").size() << " calls";
}

} // namespace
} // namespace tallowick
