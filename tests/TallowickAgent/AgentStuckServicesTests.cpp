// The agent as main.cpp wires it, on a desktop of the test's own where every
// service it asks owns its name and never answers (NetworkManager, logind,
// the systemd user manager, the notification server and the appearance
// portal), against a daemon of the test's own over the real protocol. The
// main thread must go on all the same: the daemon hears the hello, and a
// dialog's countdown runs out while the questions are still out.

#include "TallowickAgent/AgentDelegate.hpp"
#include "TallowickAgent/BannerDBusNotifications.hpp"
#include "TallowickAgent/DesktopActivityProbes.hpp"
#include "TallowickAgent/DialogRunPresenter.hpp"
#include "TallowickAgent/LinuxDesktop.hpp"
#include "TallowickAgent/SessionEventsDesktop.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"

#include "AgentTestSupport.hpp"
#include "BannerTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/Qt/MainThreadTicks.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTimer>

namespace tallowick {
namespace {

using namespace agenttest;

std::string silent(const std::string& name) { return R"({"names": [")" + name + R"("], "silent": true})"; }

class AgentStuckServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialog UI asks the process's own session bus for the
        // appearance: it must be the test's.
        if (!runsInProcessOfItsOwn())
            GTEST_SKIP() << "ran in a process of its own";
        ASSERT_TRUE(desktop.session.ok() && desktop.system.ok());
        desktop.exportEnvironment();
        ::unsetenv("TALLOWICK_APPEARANCE");
        ensureApplication();
        LogRecorder::shared().clear();
    }

    FakeDesktop desktop;
};

// Each question to logind, the user manager and NetworkManager may take ten
// minutes here; the notification server's has its own limit (2 s), the
// portal's a long one. The hello goes out once the notification server's
// time is up, and the UI thread turns all the while (a 10 ms timer ticks
// between the question and its end: a question that held the thread for its
// 2 s would let it tick at most once). The daemon then asks for the Wi-Fi
// name and hands the agent a window dialog with a 2 s countdown. The
// countdown runs out, and the run ends as a time-out, while the sample and
// the start-up questions are still out; the sampling timer's ticks
// meanwhile start no second sample.
TEST_F(AgentStuckServicesTest, ADialogCountsDownWhileEveryServiceKeepsItsAnswer) {
    std::vector<std::unique_ptr<test::FakeDBusService>> services;
    for (const auto& [bus, name] : {std::pair{&desktop.system, "org.freedesktop.NetworkManager"},
                                    std::pair{&desktop.system, "org.freedesktop.login1"},
                                    std::pair{&desktop.session, "org.freedesktop.systemd1"},
                                    std::pair{&desktop.session, "org.freedesktop.Notifications"},
                                    std::pair{&desktop.session, "org.freedesktop.portal.Desktop"}}) {
        services.push_back(std::make_unique<test::FakeDBusService>(bus->address(), silent(name)));
        ASSERT_TRUE(services.back()->ok()) << services.back()->failure();
    }
    const test::FakeDBusService& networkManager = *services[0];
    const test::FakeDBusService& logind = *services[1];
    const test::FakeDBusService& userManager = *services[2];

    StandInDaemon daemon(desktop.folder / "daemon.sock");
    HelloAck ack;
    ack.needsSSID = true;
    daemon.answerHellosWith(DaemonResponse{DaemonResponse::HelloAcknowledged{ack}});
    daemon.listen();

    auto loop = std::make_shared<QtMainLoop>();
    auto buses = std::make_shared<DesktopBuses>(desktop.session.address(), desktop.system.address());
    constexpr auto patient = std::chrono::minutes(10);
    AgentSurroundings surroundings;
    surroundings.loop = loop;
    surroundings.link =
        std::make_shared<DaemonLink>(loop, DaemonLink::Target{daemon.socketPath().string(), std::nullopt});
    surroundings.probes = std::make_shared<DesktopActivityProbes>(
        buses, "/proc", std::make_shared<ScreenSaverInhibitions>(desktop.session.address()));
    surroundings.desktop = std::make_shared<LinuxDesktop>(buses);
    auto banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, desktop.folder.path());
    surroundings.banners = banners;
    // The UI thread's ticks when the permission is asked and when the
    // question ends.
    test::MainThreadTicks ticks;
    std::vector<std::pair<int, std::optional<int>>> permission;
    surroundings.notificationsAuthorized = [banners, &ticks, &permission](std::function<void(bool)> done) {
        permission.emplace_back(ticks.count(), std::nullopt);
        const std::size_t question = permission.size() - 1;
        banners->isAuthorized([&ticks, &permission, question, done = std::move(done)](bool authorized) {
            permission.at(question).second = ticks.count();
            done(authorized);
        });
    };
    auto events = std::make_shared<DesktopSessionEvents>(buses, loop, "/proc", nullptr, patient);
    surroundings.sessionEvents = events;
    surroundings.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
        QTimer::singleShot(delay, Qt::PreciseTimer, qApp, std::move(task));
    };
    surroundings.presenter = std::make_shared<DialogRunPresenter>(surroundings.after);
    surroundings.scriptFolder = desktop.folder.path();
    auto delegate = AgentDelegate::create(SessionKind::aqua, std::move(surroundings));
    delegate->applicationDidFinishLaunching();

    ASSERT_TRUE(runQtUntil([&] { return daemon.hellos() == 1; }, std::chrono::seconds(60))) << "no hello";
    ASSERT_EQ(permission.size(), 1u);
    ASSERT_TRUE(permission.front().second.has_value());
    EXPECT_GE(*permission.front().second - permission.front().first, 3)
        << "the permission question held the UI thread";
    ASSERT_TRUE(runQtUntil([&] { return networkManager.calls("GetDevices").size() == 1; }));
    ASSERT_TRUE(runQtUntil([&] {
        return logind.calls("GetSessionByPID").size() == 1 && userManager.calls("Subscribe").size() == 1;
    }));
    EXPECT_TRUE(delegate->samplingSSID());

    Dialog dialog = simpleDialog("countdown");
    dialog.timeoutSeconds = 2;
    dialog.showCountdown = true;
    PresentRequest request;
    request.run.id = "run-1";
    request.run.dialog = dialog;
    auto reply = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{request}), reply);
    // The sampling timer ticks while the dialog is up.
    QTimer sampling;
    QObject::connect(&sampling, &QTimer::timeout, [&] { delegate->reportSSID(); });
    sampling.start(20);
    ASSERT_TRUE(runQtUntil([&] { return daemon.peek(reply).has_value(); }, std::chrono::seconds(60)))
        << "the countdown never ran out";
    sampling.stop();
    const auto response = decodeResponse(*daemon.peek(reply));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(reply);
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.outcome, RunOutcome::timeout);

    // Every question of those services is still out.
    EXPECT_EQ(networkManager.calls("GetDevices").size(), 1u);
    EXPECT_EQ(networkManager.calls().size(), 1u);
    EXPECT_TRUE(delegate->samplingSSID());
    EXPECT_FALSE(events->watchesSession());
    EXPECT_FALSE(events->watchesUnits());
    const std::vector<DaemonRequest> received = daemon.received();
    const auto* hello = received.at(0).as<DaemonRequest::Hello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_FALSE(hello->hello.notificationsAuthorized) << "the notification server never said";
}

} // namespace
} // namespace tallowick
