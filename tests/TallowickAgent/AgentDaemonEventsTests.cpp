// Session events from the desktop to the real daemon's workflows: the
// agent's delegate in this process watches fake logind, systemd user
// manager and NetworkManager services on private buses and talks to the
// real daemon (development mode, its own mount namespace); the workflows
// those events fire are presented back to the delegate.

#include "TallowickAgent/AgentDelegate.hpp"
#include "TallowickAgent/SessionEventsDesktop.hpp"

#include "AgentTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/DaemonHarness.hpp"
#include "Support/SessionEventFakes.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tallowick {
namespace {

using namespace agenttest;
using test::fakeSessionPath;

// Shows nothing and answers every run with its first button soon after.
class AnsweringPresenter final : public RunPresenter {
public:
    explicit AnsweringPresenter(std::shared_ptr<MainLoop> loop) : loop_(std::move(loop)) {}

    void present(const std::string&, RunSource, Dialog dialog, Branding, std::shared_ptr<DialogActionHandler>,
                 Done done) override {
        shown.push_back(dialog.id);
        const std::string button = dialog.effectiveButtons().front().id;
        loop_->post([done, button] { done(DialogOutcome{RunOutcome::button, button, {}, std::nullopt}); });
    }
    void dismiss(const std::string&) override {}
    void dismissAll() override {}

    std::vector<std::string> shown;

private:
    std::shared_ptr<MainLoop> loop_;
};

class AgentDaemonEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogRecorder::shared().clear();
        if (!test::DaemonHarness::available())
            GTEST_SKIP() << "needs root, unshare and the daemon built";
        ensureApplication();
        ASSERT_TRUE(desktop.session.ok() && desktop.system.ok());
        ASSERT_TRUE(logind.ok()) << logind.failure();
        ASSERT_TRUE(userManager.ok()) << userManager.failure();
        ASSERT_TRUE(networkManager.ok()) << networkManager.failure();
        daemon.writePreferences("com.copperfen.Tallowick.plist",
                                toPlist(parseJSON("{" + test::sessionEventWorkflowsJSON() + "}"), PlistFormat::xml));
        daemon.start();

        AgentSurroundings surroundings;
        surroundings.loop = loop;
        surroundings.link =
            std::make_shared<DaemonLink>(loop, DaemonLink::Target{daemon.socketPath().string(), std::nullopt});
        surroundings.presenter = presenter;
        surroundings.probes = std::make_shared<FakeProbes>();
        surroundings.desktop = std::make_shared<RecordingDesktop>();
        events = std::make_shared<DesktopSessionEvents>(buses, loop);
        surroundings.sessionEvents = events;
        if (holdPermission)
            surroundings.notificationsAuthorized = [this](std::function<void(bool)> done) {
                heldPermissions.push_back(std::move(done));
            };
        surroundings.scriptFolder = desktop.folder.path();
        surroundings.after = [this](std::chrono::milliseconds, std::function<void()> task) {
            reconnects.push_back(std::move(task));
        };
        delegate = AgentDelegate::create(SessionKind::aqua, std::move(surroundings));
        delegate->applicationDidFinishLaunching();
        if (!holdPermission) {
            ASSERT_TRUE(registered());
        }
    }

    // Connected, acknowledged, and the daemon has had a moment for the
    // Wi-Fi name that follows the acknowledgement.
    bool registered() {
        if (!loop->runUntil([&] { return delegate->connected() && LogRecorder::shared().contains("Connected to daemon"); }))
            return false;
        loop->runFor(std::chrono::milliseconds(700));
        return true;
    }

    void unitNew(const std::string& unit) { test::announceUnit(userManager, unit); }

    bool shownInOrder(std::vector<std::string> expected) {
        if (loop->runUntil([&] { return presenter->shown == expected; }, std::chrono::seconds(20)))
            return true;
        for (const std::string& line : daemon.logLines())
            std::cerr << "daemon: " << line << "\n";
        return false;
    }

    FakeDesktop desktop;
    // Bus connections need the application object first.
    bool applicationReady = (ensureApplication(), true);
    test::FakeDBusService logind{desktop.system.address(), test::fakeLogindDescription()};
    test::FakeDBusService userManager{desktop.session.address(), test::fakeUserManagerDescription()};
    test::FakeDBusService networkManager{desktop.system.address(), test::fakeNetworkManagerDescription()};
    // The console user is this process's, so its agent serves the user's lane.
    test::DaemonHarness daemon{test::DaemonHarnessOptions{.console = test::ConsoleSession{"2", ::getuid(), "user"}}};
    std::shared_ptr<DesktopBuses> buses =
        std::make_shared<DesktopBuses>(desktop.session.address(), desktop.system.address());
    std::shared_ptr<PumpedLoop> loop = std::make_shared<PumpedLoop>();
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>(loop);
    std::vector<std::function<void()>> reconnects;
    // Held: the hello's banner permission waits in `heldPermissions` until
    // the test answers it, as a notification server that takes its time.
    bool holdPermission = false;
    std::vector<std::function<void(bool)>> heldPermissions;
    std::shared_ptr<DesktopSessionEvents> events;
    std::shared_ptr<AgentDelegate> delegate;
};

class AgentDaemonEventsWhileTheHelloWaitsTest : public AgentDaemonEventsTest {
protected:
    AgentDaemonEventsWhileTheHelloWaitsTest() { holdPermission = true; }
};

TEST_F(AgentDaemonEventsTest, WakeUnlockAndAWatchedLaunchFireTheirWorkflowsOnce) {
    EXPECT_EQ(delegate->watchedBundleIDs(),
              (std::set<std::string>{"org.example.Editor", "org.example.Viewer", "org.gnome.Totem"}));

    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[false]");
    ASSERT_TRUE(shownInOrder({"woke"}));

    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(shownInOrder({"woke", "unlocked"}));

    // One launch, announced twice, and a unit that is no application.
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    unitNew("app-gnome-org.gnome.Totem-4711.scope");
    unitNew("session-7.scope");
    ASSERT_TRUE(shownInOrder({"woke", "unlocked", "player"}));
    loop->runFor(std::chrono::milliseconds(500));
    EXPECT_EQ(presenter->shown, (std::vector<std::string>{"woke", "unlocked", "player"}));
}

// The agent is connected and its hello waits for the banner permission when
// the screen is unlocked: the unlock waits for the hello, and the daemon
// fires its workflow once the hello is acknowledged.
TEST_F(AgentDaemonEventsWhileTheHelloWaitsTest, AnUnlockRightAfterConnectingFiresItsWorkflow) {
    ASSERT_TRUE(loop->runUntil([&] { return heldPermissions.size() == 1 && events->watchesSession(); }));
    EXPECT_TRUE(delegate->connected());
    logind.setProperty(fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
    ASSERT_TRUE(loop->runUntil([&] { return delegate->waitingForHello() == 1; }));
    heldPermissions.front()(false);
    ASSERT_TRUE(shownInOrder({"unlocked"}));
}

TEST_F(AgentDaemonEventsTest, TheWiFiNameMeetsItsConditionAlsoAfterADaemonRestart) {
    unitNew("app-org.example.Editor@1.service");
    ASSERT_TRUE(shownInOrder({"office"}));

    // The daemon restarts and forgets the name; the agent tells it again
    // although the network did not change.
    EXPECT_EQ(daemon.stop(), 0);
    ASSERT_TRUE(loop->runUntil([&] { return !delegate->connected() && reconnects.size() == 1; }));
    LogRecorder::shared().clear();
    daemon.start();
    reconnects.front()();
    ASSERT_TRUE(registered());
    unitNew("app-org.example.Viewer@2.service");
    ASSERT_TRUE(shownInOrder({"office", "office-again"}));
    loop->runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(presenter->shown, (std::vector<std::string>{"office", "office-again"}));
}

} // namespace
} // namespace tallowick
