// The agent's session events and banner runs end to end inside the process:
// the delegate with a stand-in event source or a recording notification
// server, against a daemon of the test's own over the real protocol.

#include "TallowickAgent/AgentDelegate.hpp"
#include "TallowickAgent/BannerDBusNotifications.hpp"

#include "AgentTestSupport.hpp"
#include "BannerTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/Qt/MainThreadTicks.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallowick {
namespace {

using namespace agenttest;

// Session events the test raises by hand.
class HandEvents final : public SessionEventSource {
public:
    void start(Handlers h) override {
        handlers = std::move(h);
        ++starts;
    }
    void currentSSID(std::function<void(std::optional<std::string>)> done) override {
        ++samples;
        if (holdSamples)
            heldSamples.push_back(std::move(done));
        else
            done(ssid);
    }

    // Answers the oldest held sample with the current `ssid`.
    void answerSample() {
        auto done = std::move(heldSamples.front());
        heldSamples.erase(heldSamples.begin());
        done(ssid);
    }

    Handlers handlers;
    int starts = 0;
    int samples = 0;
    std::optional<std::string> ssid;
    // Held: each sample waits in `heldSamples` until the test answers it.
    bool holdSamples = false;
    std::vector<std::function<void(std::optional<std::string>)>> heldSamples;
};

class AgentSessionTest : public ::testing::Test {
protected:
    AgentSessionTest() { LogRecorder::shared().clear(); }

    std::shared_ptr<AgentDelegate> start(SessionKind session = SessionKind::aqua) {
        AgentSurroundings surroundings;
        surroundings.loop = loop;
        surroundings.link =
            std::make_shared<DaemonLink>(loop, DaemonLink::Target{daemon.socketPath().string(), std::nullopt});
        surroundings.presenter = presenter;
        surroundings.probes = std::make_shared<FakeProbes>();
        surroundings.desktop = std::make_shared<RecordingDesktop>();
        surroundings.sessionEvents = events;
        surroundings.clock = &clock;
        surroundings.scriptFolder = folder.path();
        surroundings.banners = banners;
        if (banners)
            surroundings.notificationsAuthorized = [b = banners](std::function<void(bool)> done) {
                b->isAuthorized(std::move(done));
            };
        if (holdPermission)
            surroundings.notificationsAuthorized = [this](std::function<void(bool)> done) {
                heldPermissions.push_back(std::move(done));
            };
        surroundings.after = [this](std::chrono::milliseconds, std::function<void()> task) {
            reconnects.push_back(std::move(task));
        };
        auto delegate = AgentDelegate::create(session, std::move(surroundings));
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

    void acknowledgeWith(bool needsSSID, std::vector<std::string> watched = {}) {
        HelloAck ack;
        ack.needsSSID = needsSSID;
        ack.watchedBundleIDs = std::move(watched);
        daemon.answerHellosWith(DaemonResponse{DaemonResponse::HelloAcknowledged{ack}});
    }

    bool connectedTo(const std::shared_ptr<AgentDelegate>& delegate) {
        return loop->runUntil([&] { return delegate->connected() && LogRecorder::shared().contains("Connected to daemon"); });
    }

    // The session events the daemon received, in order.
    std::vector<SessionEvent> reported() const {
        std::vector<SessionEvent> events;
        for (const DaemonRequest& request : daemon.received())
            if (const auto* report = request.as<DaemonRequest::SessionEventReport>())
                events.push_back(report->event);
        return events;
    }

    bool waitForReports(std::size_t count) {
        return loop->runUntil([&] { return reported().size() >= count; });
    }

    test::TempDirectory folder{"tallowick-agent"};
    StandInDaemon daemon{folder.path() / "daemon.sock"};
    std::shared_ptr<PumpedLoop> loop = std::make_shared<PumpedLoop>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::shared_ptr<HandEvents> events = std::make_shared<HandEvents>();
    std::shared_ptr<BannerPresenter> banners;
    // Held: the banner permission's questions wait in `heldPermissions`
    // until the test answers them.
    bool holdPermission = false;
    std::vector<std::function<void(bool)>> heldPermissions;
    ManualClock clock{Date{800000000}};
    std::vector<std::function<void()>> reconnects;
};

// What each request the daemon received was, in order: "hello", "unlock",
// "wake", "event" (another session event), "log" or "other".
std::vector<std::string> kinds(const StandInDaemon& daemon) {
    std::vector<std::string> kinds;
    for (const DaemonRequest& request : daemon.received()) {
        if (request.as<DaemonRequest::Hello>())
            kinds.push_back("hello");
        else if (const auto* report = request.as<DaemonRequest::SessionEventReport>())
            kinds.push_back(report->event == SessionEvent(SessionEvent::Unlock{})  ? "unlock"
                            : report->event == SessionEvent(SessionEvent::Wake{}) ? "wake"
                                                                                  : "event");
        else if (request.as<DaemonRequest::Log>())
            kinds.push_back("log");
        else
            kinds.push_back("other");
    }
    return kinds;
}

// Whether the daemon has received a relayed log line with that message.
bool relayed(const StandInDaemon& daemon, const std::string& message) {
    for (const DaemonRequest& request : daemon.received())
        if (const auto* line = request.as<DaemonRequest::Log>(); line && line->event.message == message)
            return true;
    return false;
}

TEST_F(AgentSessionTest, UnlockAndWakeAreReportedAndRestartTheGrace) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    EXPECT_EQ(events->starts, 1);

    clock.advance(600);
    events->handlers.unlocked();
    EXPECT_EQ(delegate->activity().lastSessionEvent, clock.now());
    // The same unlock told again by another source, 1 s later: dropped.
    clock.advance(1);
    events->handlers.unlocked();
    clock.advance(1.5);
    events->handlers.woke();
    EXPECT_EQ(delegate->activity().lastSessionEvent, clock.now());
    clock.advance(5);
    events->handlers.unlocked();
    // A report of the dropped unlock would come before the wake.
    ASSERT_TRUE(waitForReports(3));
    EXPECT_EQ(reported(), (std::vector<SessionEvent>{SessionEvent::Unlock{}, SessionEvent::Wake{},
                                                     SessionEvent::Unlock{}}));
}

// The hello waits for the banner permission (the notification server may
// take its whole limit to answer). What comes meanwhile, session events and
// relayed log lines, waits for the hello's acknowledgement and then goes
// out in order; nothing goes before the hello, on the first connection and
// on the next.
TEST_F(AgentSessionTest, NothingGoesOutBeforeTheHelloAndNothingIsLost) {
    holdPermission = true;
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(loop->runUntil([&] { return heldPermissions.size() == 1; }));
    EXPECT_TRUE(delegate->connected());
    clock.advance(10);
    events->handlers.unlocked();
    events->handlers.woke();
    Log::shared().log(LogLevel::notice, LogCategory::agent, "Before the hello");
    // Held by the agent, or (sent too early) refused by the daemon.
    ASSERT_TRUE(
        loop->runUntil([&] { return static_cast<int>(delegate->waitingForHello()) + daemon.requestsBeforeHello() == 3; }));
    heldPermissions.front()(false);
    ASSERT_TRUE(loop->runUntil([&] { return relayed(daemon, "Before the hello"); }));
    std::vector<std::string> received = kinds(daemon);
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 4),
              (std::vector<std::string>{"hello", "unlock", "wake", "log"}));
    EXPECT_TRUE(delegate->registered());
    EXPECT_EQ(delegate->waitingForHello(), 0u);

    // The daemon restarts; the next connection's hello waits again.
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return reconnects.size() == 1; }));
    daemon.listen();
    reconnects.front()();
    ASSERT_TRUE(loop->runUntil([&] { return heldPermissions.size() == 2; }));
    const int refused = daemon.requestsBeforeHello();
    clock.advance(10);
    events->handlers.unlocked();
    ASSERT_TRUE(
        loop->runUntil([&] { return static_cast<int>(delegate->waitingForHello()) + daemon.requestsBeforeHello() == refused + 1; }));
    heldPermissions.back()(false);
    ASSERT_TRUE(waitForReports(3));
    received = kinds(daemon);
    const auto second = std::find(received.begin() + 1, received.end(), "hello");
    ASSERT_NE(second, received.end());
    ASSERT_NE(second + 1, received.end());
    EXPECT_EQ(*(second + 1), "unlock");
    EXPECT_EQ(daemon.requestsBeforeHello(), 0);
}

// A hello that is never answered (a daemon that accepts and hangs; here the
// hello waits for a banner permission that never comes) makes the agent hold
// its session events; when the daemon comes back an hour later, the unlocks
// and wakes of back then are no news: an event held for more than half a
// minute is dropped (whether something newer came or it is about to be
// sent), and of the network names only the newest waits. What is still
// fresh goes out, in order, across the lost connection.
TEST_F(AgentSessionTest, HeldSessionEventsGoOutOnlyWhileFreshAndOnlyTheNewestNetworkName) {
    holdPermission = true;
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(loop->runUntil([&] { return heldPermissions.size() == 1; }));
    ASSERT_TRUE(delegate->connected());
    events->handlers.unlocked();
    events->handlers.woke();
    delegate->sendEvent(SessionEvent::SSID{"Office"});

    // An hour on, a wake: the held events of back then go.
    clock.advance(3600);
    events->handlers.woke();
    clock.advance(6);
    // A walk across a campus: ten times the names of an ordinary move.
    for (int name = 0; name < 100; ++name) {
        delegate->sendEvent(SessionEvent::SSID{"Net" + std::to_string(name)});
        clock.advance(0.1);
    }
    events->handlers.unlocked();
    // The wake is 31 s old when the hello is answered, the rest 15 s.
    clock.advance(15);

    EXPECT_EQ(delegate->waitingForHello(), 3u);  // the wake, "Net99", the unlock

    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return !reconnects.empty(); }));
    daemon.listen();
    reconnects.front()();
    ASSERT_TRUE(loop->runUntil([&] { return heldPermissions.size() == 2; }));
    heldPermissions.back()(false);
    ASSERT_TRUE(connectedTo(delegate));
    // The relayed "Connected to daemon" follows whatever was held.
    ASSERT_TRUE(loop->runUntil([&] { return relayed(daemon, "Connected to daemon"); }));
    EXPECT_EQ(reported(), (std::vector<SessionEvent>{SessionEvent::SSID{"Net99"}, SessionEvent::Unlock{}}));
    EXPECT_EQ(delegate->waitingForHello(), 0u);
}

TEST_F(AgentSessionTest, OnlyWatchedApplicationsAreReportedExactlyAsNamed) {
    acknowledgeWith(false, {"org.gnome.Totem"});
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    events->handlers.applicationLaunched("org.gnome.totem");
    events->handlers.applicationLaunched("org.example.Other");
    events->handlers.applicationLaunched("org.gnome.Totem");
    // A report of the others would come first.
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reported(), (std::vector<SessionEvent>{SessionEvent::AppLaunched{"org.gnome.Totem"}}));
}

TEST_F(AgentSessionTest, TheWiFiNameIsSentAtOnceOnChangeAndAgainAfterEveryHelloThatAsks) {
    acknowledgeWith(true);
    events->ssid = "Office";
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    ASSERT_TRUE(waitForReports(1));
    EXPECT_TRUE(delegate->reportsSSID());

    delegate->reportSSID();  // unchanged: nothing
    events->ssid.reset();
    delegate->reportSSID();  // off the network
    ASSERT_TRUE(waitForReports(2));

    // The daemon restarts: it hears the name again although it did not change.
    LogRecorder::shared().clear();
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return reconnects.size() == 1; }));
    daemon.listen();
    reconnects.front()();
    ASSERT_TRUE(connectedTo(delegate));
    // A report of the unchanged sample would have come second.
    ASSERT_TRUE(waitForReports(3));
    EXPECT_EQ(reported(), (std::vector<SessionEvent>{SessionEvent::SSID{"Office"}, SessionEvent::SSID{std::nullopt},
                                                     SessionEvent::SSID{std::nullopt}}));
}

// The network manager is slow to answer: the sampling timer's ticks, and a
// hello that asks for the name again, find the sample still out and start
// no second one; its answer, once it comes, is reported.
TEST_F(AgentSessionTest, OneWiFiSampleIsOutAtATime) {
    acknowledgeWith(true);
    events->holdSamples = true;
    events->ssid = "Office";
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    ASSERT_EQ(events->samples, 1);
    EXPECT_TRUE(delegate->samplingSSID());
    delegate->reportSSID();
    delegate->reportSSID();
    delegate->startSSIDReporting();
    EXPECT_EQ(events->samples, 1);
    EXPECT_TRUE(reported().empty());

    events->answerSample();
    EXPECT_FALSE(delegate->samplingSSID());
    ASSERT_TRUE(waitForReports(1));
    // The next tick samples again; the same name is not sent twice: a wake
    // after it is the next report.
    delegate->reportSSID();
    EXPECT_EQ(events->samples, 2);
    events->answerSample();
    events->handlers.woke();
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reported(), (std::vector<SessionEvent>{SessionEvent::SSID{"Office"}, SessionEvent::Wake{}}));
}

TEST_F(AgentSessionTest, TheLoginWindowWatchesAndReportsNothing) {
    acknowledgeWith(true, {"org.gnome.Totem"});
    daemon.listen();
    auto delegate = start(SessionKind::loginwindow);
    ASSERT_TRUE(connectedTo(delegate));
    // A line logged after the acknowledgement is relayed after anything
    // the acknowledgement started.
    Log::shared().log(LogLevel::notice, LogCategory::agent, "After the acknowledgement");
    ASSERT_TRUE(loop->runUntil([&] { return relayed(daemon, "After the acknowledgement"); }));
    EXPECT_EQ(events->starts, 0);
    EXPECT_EQ(events->samples, 0);
    EXPECT_FALSE(delegate->reportsSSID());
    EXPECT_TRUE(reported().empty());
}

class AgentBannerTest : public AgentSessionTest {
protected:
    void SetUp() override {
        ensureApplication();
        ASSERT_TRUE(bus.ok());
        banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, folder.path());
    }

    PresentRequest bannerRun(const std::string& runID) {
        PresentRequest request;
        request.run.id = runID;
        request.run.dialog = simpleDialog("dialog-" + runID, DialogStyle::banner);
        return request;
    }

    // Bus connections need the application object first.
    bool applicationReady = (ensureApplication(), true);
    test::PrivateBus bus;
    std::shared_ptr<DesktopBuses> buses = std::make_shared<DesktopBuses>(bus.address(), bus.address());
};

TEST_F(AgentBannerTest, ABannerRunBecomesANotificationAndItsActionTheResult) {
    test::FakeDBusService server(bus.address(), fakeNotificationServer({"actions", "body"}));
    ASSERT_TRUE(server.ok());
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    const std::vector<DaemonRequest> received = daemon.received();
    const auto* hello = received.at(0).as<DaemonRequest::Hello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_TRUE(hello->hello.notificationsAuthorized);

    auto reply = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun("run-1")}), reply);
    ASSERT_TRUE(loop->runUntil([&] { return banners->pending("run-1"); }));
    ASSERT_TRUE(loop->runUntil([&] { return server.calls("Notify").size() == 1; }));
    EXPECT_TRUE(presenter->onScreen.empty());
    ASSERT_TRUE(loop->runUntil([&] { return banners->posted("run-1"); }));
    emitActionInvoked(server, 7, "btn:ok");
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(reply).has_value(); }));
    const auto response = decodeResponse(*daemon.peek(reply));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(reply);
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.outcome, RunOutcome::button);
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.button, "ok");
}

TEST_F(AgentBannerTest, DismissEndsItsBannerAndALostDaemonLeavesTheOther) {
    test::FakeDBusService server(bus.address(), fakeNotificationServer({"actions"}));
    ASSERT_TRUE(server.ok());
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    auto first = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun(runOne)}), first);
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun(runTwo)}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return banners->pendingCount() == 2; }));
    daemon.askLater(encodeRequest(AgentRequest::Dismiss{runOne}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(first).has_value(); }));
    const auto response = decodeResponse(*daemon.peek(first));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>());
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.outcome, RunOutcome::cancelled);
    EXPECT_TRUE(banners->pending(runTwo));

    // The daemon goes (it restarts, say): the other banner stays with the
    // server; the agent comes back naming it, and the daemon that hands it
    // back gets the person's answer, with no second notification.
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return !delegate->connected() && !reconnects.empty(); }));
    EXPECT_TRUE(banners->pending(runTwo));
    LogRecorder::shared().clear();
    daemon.listen();
    reconnects.back()();
    ASSERT_TRUE(connectedTo(delegate));
    auto again = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun(runTwo)}), again);
    ASSERT_TRUE(loop->runUntil(
        [] { return LogRecorder::shared().contains("Run handed back; its dialog is on screen already"); }));
    EXPECT_EQ(server.calls("Notify").size(), 2u);
    emitActionInvoked(server, 7, "btn:ok");
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(again).has_value(); }));
    const auto answered = decodeResponse(*daemon.peek(again));
    ASSERT_TRUE(answered && answered->as<AgentResponse::Result>()) << *daemon.peek(again);
    EXPECT_EQ(answered->as<AgentResponse::Result>()->result.button, "ok");
}

TEST_F(AgentBannerTest, ATextFieldWithoutInlineRepliesFallsBackToTheWindow) {
    test::FakeDBusService server(bus.address(), fakeNotificationServer({"actions", "body"}));
    ASSERT_TRUE(server.ok());
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    PresentRequest request = bannerRun("run-1");
    request.run.dialog.fields.push_back(Field("reason", FieldType::text, LocalizedText("Reason")));
    request.run.bannerFallback = DialogStyle::fullscreen;
    daemon.askLater(encodeRequest(AgentRequest::Present{request}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.contains("run-1"); }));
    EXPECT_EQ(presenter->onScreen.at("run-1").dialog.style, DialogStyle::fullscreen);
    EXPECT_TRUE(server.calls("Notify").empty());
    bool logged = false;
    for (const LogEvent& event : LogRecorder::shared().events())
        logged |= event.message == "Notifications take no text input; showing banner as fullscreen" &&
                  event.runID == "run-1" && event.level == LogLevel::notice;
    EXPECT_TRUE(logged);
    for (const LogEvent& event : LogRecorder::shared().events())
        std::cerr << event.message << "\n";
}

// The server holds its capabilities (each question may take ten minutes
// here) when a banner run comes: the run waits for the permission without
// holding the main thread, and a dismissal meanwhile ends it at once; the
// late answer shows nothing.
TEST_F(AgentBannerTest, ABannerDismissedWhileThePermissionIsAskedEndsAtOnceAndIsNeverShown) {
    banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses, std::chrono::minutes(10)), loop,
                                      folder.path());
    test::FakeDBusService server(bus.address(), fakeNotificationServer({"actions"}));
    ASSERT_TRUE(server.ok());
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    const std::string capabilities = "/org/freedesktop/Notifications org.freedesktop.Notifications.GetCapabilities";
    ASSERT_TRUE(server.setMethod(capabilities, R"({"hold": true})"));
    const std::size_t asked = server.calls("GetCapabilities").size();

    auto reply = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun("run-1")}), reply);
    ASSERT_TRUE(loop->runUntil([&] { return server.calls("GetCapabilities").size() == asked + 1; }));
    test::MainThreadTicks ticks;
    ASSERT_TRUE(loop->runUntil([&] { return ticks.count() >= 3; }));
    EXPECT_FALSE(daemon.peek(reply).has_value());

    daemon.askLater(encodeRequest(AgentRequest::Dismiss{"run-1"}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(reply).has_value(); }));
    const auto response = decodeResponse(*daemon.peek(reply));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(reply);
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.outcome, RunOutcome::cancelled);

    // The late answer comes before the answer to a later run's question:
    // once that run is posted, it is the only notification.
    ASSERT_TRUE(server.release(capabilities, R"({"signature": "as", "reply": [["actions"]]})"));
    ASSERT_TRUE(server.setMethod(capabilities, R"({"signature": "as", "reply": [["actions"]]})"));
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun("run-2")}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return banners->posted("run-2"); }));
    EXPECT_EQ(server.calls("Notify").size(), 1u);
    EXPECT_FALSE(banners->pending("run-1"));
    EXPECT_TRUE(presenter->onScreen.empty());
}

// One banner run asks the server for its capabilities once, even with a
// text field (which needs inline replies), and is posted with that answer.
TEST_F(AgentBannerTest, ABannerRunAsksTheServerOnce) {
    test::FakeDBusService server(bus.address(), fakeNotificationServer({"actions", "inline-reply"}));
    ASSERT_TRUE(server.ok());
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    const std::size_t asked = server.calls("GetCapabilities").size();
    PresentRequest request = bannerRun("run-1");
    request.run.dialog.fields.push_back(Field("reason", FieldType::text, LocalizedText("Reason")));
    daemon.askLater(encodeRequest(AgentRequest::Present{request}), std::make_shared<std::optional<std::string>>());
    // Every question of the run goes before its notification.
    ASSERT_TRUE(loop->runUntil([&] { return server.calls("Notify").size() == 1; }));
    EXPECT_EQ(server.calls("GetCapabilities").size(), asked + 1);
    EXPECT_EQ(callArguments(server, "Notify").at(0)[5][2], "inline-reply");
}

TEST_F(AgentBannerTest, WithoutAServerTheBannerIsAWindow) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    daemon.askLater(encodeRequest(AgentRequest::Present{bannerRun("run-1")}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.contains("run-1"); }));
    EXPECT_EQ(presenter->onScreen.at("run-1").dialog.style, DialogStyle::window);
    EXPECT_TRUE(LogRecorder::shared().contains("Notifications not allowed; showing banner as window"));
}

} // namespace
} // namespace tallowick
