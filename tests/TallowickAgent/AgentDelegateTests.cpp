// The agent's daemon connection against a daemon of the test's own that
// speaks the real protocol over a real socket: registration, back-off,
// the daemon's requests, presenting runs and losing the connection.

#include "TallowickAgent/AgentDelegate.hpp"

#include "AgentTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tallowick {
namespace {

using namespace agenttest;

// Every test builds its delegate through start(), wired to a StandInDaemon on a socket in a
// temporary folder, a PumpedLoop that runs only while the test pumps it, a recording presenter and
// desktop, fake probes and a manual clock. Tasks the delegate schedules through `after` never run
// on their own: they wait in `pending`, and the test runs them with fireAfter or fireReconnect.
// This makes back-off, hand-back and away timers fully deterministic.
class AgentDelegateTest : public ::testing::Test {
protected:
    // LogRecorder::shared() outlives each test, so it is cleared first. Without this, `contains`
    // checks could match lines left by an earlier test.
    AgentDelegateTest() { LogRecorder::shared().clear(); }

    // The session defaults to aqua. applicationDidFinishLaunching starts the first connection
    // attempt at once, so the returned delegate may already be talking to the daemon, or have
    // queued a retry if nothing listens.
    std::shared_ptr<AgentDelegate> start(SessionKind session = SessionKind::aqua) {
        AgentSurroundings surroundings;
        surroundings.loop = loop;
        surroundings.link = std::make_shared<DaemonLink>(loop, DaemonLink::Target{daemon.socketPath().string(), std::nullopt});
        surroundings.presenter = presenter;
        surroundings.probes = probes;
        surroundings.desktop = desktop;
        surroundings.clock = &clock;
        surroundings.scriptFolder = folder.path();
        // Delays arrive in milliseconds and are kept as seconds: 1500 ms is stored as 1.5. `waits`
        // keeps every delay ever asked for, for back-off assertions. `pendingWaits` stays
        // index-parallel to `pending` and shrinks as tasks are run.
        surroundings.after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
            waits.push_back(delay.count() / 1000.0);
            pendingWaits.push_back(delay.count() / 1000.0);
            pending.push_back(std::move(task));
        };
        auto delegate = AgentDelegate::create(session, std::move(surroundings));
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

    // Runs the task the agent set for `seconds` from then (the first such).
    void fireAfter(double seconds) {
        // Picks a task by its delay rather than its position, because a reconnect can sit beside
        // hand-back or away-limit timers. The match is exact on doubles, so the test must pass the
        // delay exactly as the delegate set it, such as 1 or AgentDelegate::handBackSeconds.
        const auto at = std::find(pendingWaits.begin(), pendingWaits.end(), seconds);
        ASSERT_NE(at, pendingWaits.end()) << "nothing set for " << seconds << " s";
        const std::size_t index = static_cast<std::size_t>(at - pendingWaits.begin());
        // The task is removed from both vectors before it runs. The task may schedule a new wait
        // through `after`, which appends; erasing first keeps the vectors parallel and leaves that
        // new entry in place.
        auto task = std::move(pending[index]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        pendingWaits.erase(at);
        task();
    }

    // Runs the reconnect task that is due.
    void fireReconnect() {
        // Takes the oldest pending task and assumes it is the reconnect. The tests that call this
        // have only a reconnect waiting, which they check first with `pending.size() == 1`.
        ASSERT_FALSE(pending.empty());
        auto task = std::move(pending.front());
        pending.erase(pending.begin());
        pendingWaits.erase(pendingWaits.begin());
        task();
    }

    // Waits until both the "Connected to daemon" log line and connected() hold, so a connection
    // that was opened but never acknowledged does not count.
    bool connectedTo(const std::shared_ptr<AgentDelegate>& delegate) {
        return loop->runUntil([&] { return LogRecorder::shared().contains("Connected to daemon") && delegate->connected(); });
    }

    // Asks the agent and pumps the main loop until the reply is back.
    std::optional<AgentResponse> ask(const AgentRequest& request) {
        return askRaw(encodeRequest(request));
    }
    std::optional<AgentResponse> askRaw(const std::string& payload) {
        auto reply = std::make_shared<std::optional<std::string>>();
        daemon.askLater(payload, reply);
        if (!loop->runUntil([&] { return daemon.peek(reply).has_value(); }))
            return std::nullopt;
        lastReply = *daemon.peek(reply);
        return decodeResponse(lastReply);
    }

    // Member order matters here: `folder` must be built before `daemon`, because the daemon's
    // socket path lies inside the folder.
    test::TempDirectory folder{"tallowick-agent"};
    StandInDaemon daemon{folder.path() / "daemon.sock"};
    std::shared_ptr<PumpedLoop> loop = std::make_shared<PumpedLoop>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    // The clock moves only through advance(), so start-up grace and the time after a dialog closes
    // are measured in seconds the test chooses.
    ManualClock clock{Date{800000000}};
    std::vector<double> waits;
    std::vector<double> pendingWaits;
    std::vector<std::function<void()>> pending;
    std::string lastReply;
};

TEST_F(AgentDelegateTest, RegistersWithAHelloAndRelaysItsLogOnceConnected) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    // The relayed "Connected to daemon" line arrives after the hello.
    ASSERT_TRUE(loop->runUntil([&] { return daemon.received().size() >= 2; }));
    // The hello is always the first message received. The relayed log line arrives second, which
    // is why the loop above waits for at least two messages.
    const auto received = daemon.received();
    const auto* hello = received.at(0).as<DaemonRequest::Hello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->hello.version, 1);
    EXPECT_EQ(hello->hello.session, SessionKind::aqua);
    EXPECT_EQ(hello->hello.uid, ::getuid());
    EXPECT_EQ(hello->hello.pid, ::getpid());
    EXPECT_TRUE(hello->hello.user.has_value());
    // start() installs no notificationsAuthorized hook, and the hello reports false.
    EXPECT_FALSE(hello->hello.notificationsAuthorized);
    // The start line was logged before any connection: never relayed.
    std::vector<std::string> relayed;
    for (const auto& request : received)
        if (const auto* log = request.as<DaemonRequest::Log>())
            relayed.push_back(log->event.message);
    // Exactly one copy of the line is relayed; a duplicate would mean the log relay forwarded the
    // same event twice.
    EXPECT_EQ(std::count(relayed.begin(), relayed.end(), "Connected to daemon"), 1);
    // `rfind(prefix, 0)` tests whether the message starts with the prefix. npos means no relayed
    // message begins with "TallowickAgent ", so the start-up line stayed local.
    for (const auto& message : relayed)
        EXPECT_EQ(message.rfind("TallowickAgent ", 0), std::string::npos) << message;
    EXPECT_TRUE(LogRecorder::shared().contains("TallowickAgent " + std::string(Identity::version) +
                                               " started (aqua, uid " + std::to_string(::getuid()) + ")"));
}

TEST_F(AgentDelegateTest, AtTheLoginWindowTheHelloHasNoUser) {
    daemon.listen();
    auto delegate = start(SessionKind::loginwindow);
    ASSERT_TRUE(connectedTo(delegate));
    const auto received = daemon.received();
    const auto* hello = received.at(0).as<DaemonRequest::Hello>();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->hello.session, SessionKind::loginwindow);
    // Unlike the aqua hello, a login window hello carries no user.
    EXPECT_EQ(hello->hello.user, std::nullopt);
}

// Nothing listens, so every attempt fails. The initial attempt plus nine fired retries leave ten
// recorded waits. They double from 1 to 32, and the next step, 64, is capped at 60.
TEST_F(AgentDelegateTest, WithoutADaemonTheWaitDoublesUpToAMinute) {
    auto delegate = start();
    for (int attempt = 0; attempt < 9; ++attempt) {
        ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; })) << attempt;
        fireReconnect();
    }
    ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; }));
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
    EXPECT_FALSE(LogRecorder::shared().contains("Connected to daemon"));
}

TEST_F(AgentDelegateTest, AnAcknowledgedHelloResetsTheWait) {
    auto delegate = start();
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; }));
        fireReconnect();
    }
    ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; }));
    // Three failed retries give waits 1, 2, 4 and 8; the 8 s task is pending. reconnectDelay()
    // already reports 16, the delay the next failure would use.
    EXPECT_EQ(delegate->reconnectDelay(), 16);
    daemon.listen();
    fireReconnect();
    ASSERT_TRUE(connectedTo(delegate));
    // The acknowledged hello brings the delay back to 1, so losing the daemon afterwards retries
    // after 1 s, as the next lines check.
    EXPECT_EQ(delegate->reconnectDelay(), 1);

    // The daemon goes away: the next attempt comes after 1 s.
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; }));
    EXPECT_EQ(waits.back(), 1);
    EXPECT_FALSE(delegate->connected());
}

TEST_F(AgentDelegateTest, ARejectedHelloIsLoggedAndRetried) {
    // The daemon answers hellos with error code 20. Its message is logged after the "Daemon
    // rejected hello: " prefix.
    daemon.answerHellosWith(DaemonResponse{DaemonResponse::Error{20, "Login window agents need a greeter session"}});
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; }));
    EXPECT_TRUE(LogRecorder::shared().contains("Daemon rejected hello: Login window agents need a greeter session"));
    EXPECT_EQ(waits, (std::vector<double>{1}));
    EXPECT_FALSE(delegate->connected());

    // An answer that is neither: retried without a line.
    LogRecorder::shared().clear();
    // An Ok reply is neither an acknowledgement nor an error. The wait still doubles (1 then 2),
    // since only an acknowledgement resets it, and no error-level line is logged.
    daemon.answerHellosWith(DaemonResponse{DaemonResponse::Ok{}});
    fireReconnect();
    ASSERT_TRUE(loop->runUntil([&] { return pending.size() == 1; }));
    EXPECT_EQ(waits, (std::vector<double>{1, 2}));
    for (const LogEvent& event : LogRecorder::shared().events())
        EXPECT_NE(event.level, LogLevel::error) << event.message;
}

TEST_F(AgentDelegateTest, TheAcknowledgementSetsTheWatchedApplications) {
    HelloAck ack;
    ack.needsSSID = true;
    // The acknowledgement's bundle IDs become the delegate's watched set, as watchedBundleIDs()
    // shows once connected.
    ack.watchedBundleIDs = {"org.gnome.Totem", "us.zoom.Zoom"};
    daemon.answerHellosWith(DaemonResponse{DaemonResponse::HelloAcknowledged{ack}});
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    EXPECT_EQ(delegate->watchedBundleIDs(), (std::set<std::string>{"org.gnome.Totem", "us.zoom.Zoom"}));
}

TEST_F(AgentDelegateTest, AnswersPingsReadinessAndWhatItCannotRead) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));

    EXPECT_EQ(ask(AgentRequest::Ping{}), (AgentResponse{AgentResponse::Ok{}}));
    // A JSON request with an unknown key and an empty payload both get the same "bad request"
    // error, not a dropped connection.
    EXPECT_EQ(askRaw(R"({"nonsense":{}})"), (AgentResponse{AgentResponse::Error{"bad request"}}));
    EXPECT_EQ(askRaw(""), (AgentResponse{AgentResponse::Error{"bad request"}}));
    // Just started: grace, but a critical run is never held back.
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::normal, 60, true}),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{false, "grace"}}}));
    // Right after start a normal-priority question gets grace, while a critical one is ready at
    // once. After 60 s on the manual clock the same normal question is ready.
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::critical, 60, true}),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}}));
    clock.advance(60);
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::normal, 60, true}),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}}));
    EXPECT_EQ(ask(AgentRequest::Dismiss{"nothing-on-screen"}), (AgentResponse{AgentResponse::Ok{}}));
}

// The desktop is slow to tell who keeps the display awake: a readiness
// question waits for it while the agent answers pings, dismissals and other
// questions, and is then answered from what the desktop told. A question
// still waiting when the agent goes is not answered; its late reading
// touches nothing.
TEST_F(AgentDelegateTest, OtherRequestsAreAnsweredWhileAReadinessQuestionWaitsForTheDesktop) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    // Moves past the start-up grace. With holdReadings set, the fake probes queue each
    // display-inhibitor reading in `heldReadings` instead of answering, so the first readiness
    // question stays parked.
    clock.advance(120);
    probes->holdReadings = true;
    const auto readiness = [](Readiness answer) { return AgentResponse{AgentResponse::ReadinessAnswer{std::move(answer)}}; };

    auto first = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::ReadinessQuestion{Priority::normal, 60, true}), first);
    ASSERT_TRUE(loop->runUntil([&] { return probes->heldReadings.size() == 1; }));
    EXPECT_EQ(ask(AgentRequest::Ping{}), (AgentResponse{AgentResponse::Ok{}}));
    EXPECT_EQ(ask(AgentRequest::Dismiss{"nothing-on-screen"}), (AgentResponse{AgentResponse::Ok{}}));
    // The critical question and the one with the last flag false are answered without a new
    // reading: `heldReadings` stays at one until the second normal question below.
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::critical, 60, true}), readiness({true, std::nullopt}));
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::normal, 60, false}), readiness({true, std::nullopt}));
    auto second = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::ReadinessQuestion{Priority::normal, 60, true}), second);
    ASSERT_TRUE(loop->runUntil([&] { return probes->heldReadings.size() == 2; }));
    EXPECT_FALSE(daemon.peek(first).has_value());

    // Answering the first reading with one inhibitor whose name is Zoom produces "presenting
    // (Zoom)". Only the question tied to that reading is answered; the second still waits.
    probes->heldReadings.at(0)(std::vector<DisplayInhibitor>{{RunningApplication{7, "us.zoom.Zoom", "Zoom"}, "zoom"}});
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(first).has_value(); }));
    EXPECT_EQ(decodeResponse(*daemon.peek(first)), readiness({false, "presenting (Zoom)"}));
    EXPECT_FALSE(daemon.peek(second).has_value());

    // The second reading's callback is moved out and the delegate is dropped before the callback
    // is called. Calling it must touch nothing, and setting it to nullptr releases whatever it
    // holds.
    ActivityProbes::InhibitorsAnswer late = std::move(probes->heldReadings.at(1));
    probes->heldReadings.clear();
    delegate.reset();
    late(std::vector<DisplayInhibitor>{});
    late = nullptr;
    // The connection went with the agent: the daemon's question ends there.
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(second).has_value(); }));
    EXPECT_EQ(*daemon.peek(second), "failed: Connection closed");
}

// Builds a run whose dialog ID is "dialog-" plus the run ID and whose workflow is "patch". Tests
// match on those derived IDs, for example dialog-run-1 for run-1.
PresentRequest presentRequest(const std::string& runID, DialogStyle style = DialogStyle::window) {
    PresentRequest request;
    request.run.id = runID;
    request.run.dialog = agenttest::simpleDialog("dialog-" + runID, style);
    request.run.workflowID = "patch";
    return request;
}

TEST_F(AgentDelegateTest, APresentedRunEndsInOneResultAndADialogClosedGrace) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    // Moves past the start-up grace so that the dialog itself, not start-up, decides the readiness
    // answers.
    clock.advance(120);
    auto reply = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest("run-1")}), reply);
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.contains("run-1"); }));
    // Readiness is answered while the run waits for the user.
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::normal, 0, true}),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}}));

    // Three seconds pass between showing and answering. The result's respondedAt minus presentedAt
    // must therefore be exactly 3.
    clock.advance(3);
    ASSERT_TRUE(presenter->finish("run-1", DialogOutcome{RunOutcome::button, "ok", {{"email", "a@b.c"}}, std::nullopt}));
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(reply).has_value(); }));
    const auto response = decodeResponse(*daemon.peek(reply));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(reply);
    const RunResult& result = response->as<AgentResponse::Result>()->result;
    EXPECT_EQ(result.runID, "run-1");
    EXPECT_EQ(result.dialogID, "dialog-run-1");
    EXPECT_EQ(result.workflowID, "patch");
    EXPECT_TRUE(result.user.has_value());
    EXPECT_EQ(result.button, "ok");
    EXPECT_EQ(result.fields, (std::map<std::string, std::string>{{"email", "a@b.c"}}));
    EXPECT_EQ(result.outcome, RunOutcome::button);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(result.presentedAt && result.respondedAt);
    EXPECT_EQ(result.respondedAt->secondsSinceReference - result.presentedAt->secondsSinceReference, 3);

    // Within 5 s of a dialog closing: grace, even without respecting busy.
    clock.advance(4.9);
    // 4.9 s after the dialog closed is still inside the 5 s window. Grace is given even though the
    // question does not respect busy state.
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::normal, 0, false}),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{false, "grace"}}}));
}

// A restart the system asks the user about (a password prompt) may wait
// long: the agent keeps answering the daemon meanwhile, and the press ends
// once the system has answered.
TEST_F(AgentDelegateTest, TheDaemonIsAnsweredWhileTheSystemAsksAboutARestart) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    // holdSessionEnds parks the restart request in `heldSessionEnds`, like a system prompt still
    // waiting for the person.
    desktop->holdSessionEnds = true;
    PresentRequest request = presentRequest("run-1");
    request.run.dialog.buttons.front().actions = {Action::Restart{true}, Action::CopyToClipboard{"after"}};
    daemon.askLater(encodeRequest(AgentRequest::Present{request}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.contains("run-1"); }));
    const RecordingPresenter::Shown& shown = presenter->onScreen.at("run-1");
    std::optional<bool> answer;
    // Presses the first button directly through its action handler. Its actions run in order, so
    // CopyToClipboard must wait until Restart is answered.
    shown.handler->perform(shown.dialog.buttons.front(), {}, std::nullopt, PressCause::person,
                           [&](bool ok) { answer = ok; });
    ASSERT_EQ(desktop->heldSessionEnds.size(), 1u);

    EXPECT_EQ(ask(AgentRequest::Ping{}), (AgentResponse{AgentResponse::Ok{}}));
    EXPECT_EQ(ask(AgentRequest::ReadinessQuestion{Priority::critical, 0, true}),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}}));
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(desktop->clipboard.empty()) << "the next action waits for the answer";

    // The user cancels the prompt: logged; the press goes on and answers.
    auto held = std::move(desktop->heldSessionEnds.front());
    desktop->heldSessionEnds.clear();
    // A failed restart, here cancelled, is logged with the error text. The press still completes
    // with true and runs the remaining copy action.
    held("org.freedesktop.DBus.Error.AccessDenied: cancelled");
    EXPECT_EQ(answer, true);
    EXPECT_EQ(desktop->clipboard, std::vector<std::string>{"after"});
    EXPECT_TRUE(loop->runUntil([] {
        return LogRecorder::shared().contains("restart request failed: org.freedesktop.DBus.Error.AccessDenied: cancelled");
    }));
}

TEST_F(AgentDelegateTest, DismissEndsOnlyTheRunItNames) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    auto first = std::make_shared<std::optional<std::string>>();
    auto second = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest("run-1")}), first);
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest("run-2", DialogStyle::fullscreen)}), second);
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.size() == 2; }));

    // Dismissing run-1 ends it as cancelled with no fields. run-2, a fullscreen dialog, stays on
    // screen and unanswered.
    EXPECT_EQ(ask(AgentRequest::Dismiss{"run-1"}), (AgentResponse{AgentResponse::Ok{}}));
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(first).has_value(); }));
    const auto ended = decodeResponse(*daemon.peek(first));
    ASSERT_TRUE(ended && ended->as<AgentResponse::Result>());
    EXPECT_EQ(ended->as<AgentResponse::Result>()->result.outcome, RunOutcome::cancelled);
    EXPECT_TRUE(ended->as<AgentResponse::Result>()->result.fields.empty());
    EXPECT_TRUE(presenter->onScreen.contains("run-2"));
    EXPECT_FALSE(daemon.peek(second).has_value());
    bool logged = false;
    for (const LogEvent& event : LogRecorder::shared().events())
        logged |= event.message == "Dismiss requested" && event.runID == "run-1" && event.category == LogCategory::agent;
    EXPECT_TRUE(logged);
}

TEST_F(AgentDelegateTest, ABannerRunWithoutNotificationsFallsBackToItsStyle) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    // Notifications are not authorised here. Without a bannerFallback a banner shows as a window.
    // A fallback of fullscreen is honoured and logged at notice level. A fallback that is banner
    // again also shows as a window.
    PresentRequest plain = presentRequest("run-b1", DialogStyle::banner);
    PresentRequest fullscreen = presentRequest("run-b2", DialogStyle::banner);
    fullscreen.run.bannerFallback = DialogStyle::fullscreen;
    PresentRequest banner = presentRequest("run-b3", DialogStyle::banner);
    banner.run.bannerFallback = DialogStyle::banner;
    for (const auto* request : {&plain, &fullscreen, &banner})
        daemon.askLater(encodeRequest(AgentRequest::Present{*request}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.size() == 3; }));
    EXPECT_EQ(presenter->onScreen.at("run-b1").dialog.style, DialogStyle::window);
    EXPECT_EQ(presenter->onScreen.at("run-b2").dialog.style, DialogStyle::fullscreen);
    EXPECT_EQ(presenter->onScreen.at("run-b3").dialog.style, DialogStyle::window);
    EXPECT_EQ(presenter->onScreen.at("run-b1").dialog.id, "dialog-run-b1");
    bool logged = false;
    for (const LogEvent& event : LogRecorder::shared().events())
        logged |= event.message == "Notifications not allowed; showing banner as fullscreen" &&
                  event.runID == "run-b2" && event.level == LogLevel::notice;
    EXPECT_TRUE(logged);
}

// The daemon goes away (it restarts for an upgrade) while two dialogs are
// up: both stay, the agent reconnects, and its hello names them. The
// daemon hands one back: no second window opens, and the person's answer
// goes to the daemon that asked. The one it does not ask for is closed
// once the hand-back time has passed.
TEST_F(AgentDelegateTest, DialogsOutliveTheDaemonAndGoBackToItOnce) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest(runOne)}), std::make_shared<std::optional<std::string>>());
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest(runTwo)}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.size() == 2; }));

    // Losing the daemon leaves both dialogs up: nothing is dismissed. runsFromBefore() lists them
    // in the order they were presented.
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return !delegate->connected(); }));
    EXPECT_EQ(presenter->onScreen.size(), 2u);
    EXPECT_EQ(presenter->dismissAllCalls, 0);
    EXPECT_TRUE(presenter->dismissed.empty());
    EXPECT_EQ(delegate->runsFromBefore(), (std::vector<std::string>{runOne, runTwo}));

    LogRecorder::shared().clear();
    daemon.listen();
    // The connection had been acknowledged, so the retry after the loss waits 1 s. fireAfter picks
    // it out of the other pending timers.
    fireAfter(1);
    ASSERT_TRUE(connectedTo(delegate));
    std::optional<AgentHello> hello;
    for (const DaemonRequest& request : daemon.received())
        if (const auto* said = request.as<DaemonRequest::Hello>())
            hello = said->hello;
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->presentedRuns, (std::vector<std::string>{runOne, runTwo}));

    auto again = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest(runOne)}), again);
    ASSERT_TRUE(loop->runUntil([] { return LogRecorder::shared().contains("Run handed back; its dialog is on screen already"); }));
    // The handed-back run reuses the dialog already on screen, so the presenter has still been
    // asked twice in all, once per run.
    EXPECT_EQ(presenter->presentCalls, 2) << "no second window";
    ASSERT_TRUE(presenter->finish(runOne, DialogOutcome{RunOutcome::button, "ok", {{"name", "half typed"}}, std::nullopt}));
    ASSERT_TRUE(loop->runUntil([&] { return daemon.peek(again).has_value(); }));
    const auto response = decodeResponse(*daemon.peek(again));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(again);
    // The answer, including a half-typed field, goes to the reply of the daemon that asked again.
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.fields.at("name"), "half typed");

    EXPECT_TRUE(presenter->onScreen.contains(runTwo));
    // Running the hand-back timer closes runTwo, which the daemon never asked for again.
    fireAfter(AgentDelegate::handBackSeconds);
    EXPECT_EQ(presenter->dismissed, std::vector<std::string>{runTwo});
    EXPECT_FALSE(presenter->onScreen.contains(runTwo));
    EXPECT_TRUE(LogRecorder::shared().contains("The daemon did not ask for the run again; its dialog is closed"));
}

// The person answers while the daemon is away: the answer is kept and given
// at once when the daemon asks for the run again, and once more should a
// daemon that stopped before it read it ask a second time. The person is
// asked nothing twice.
TEST_F(AgentDelegateTest, AnAnswerGivenWhileTheDaemonIsAwayIsGivenWhenItAsks) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest(runOne)}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.size() == 1; }));
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return !delegate->connected(); }));
    // The person defers for 60 minutes while no daemon is connected. The outcome is kept, and the
    // run stays listed in runsFromBefore.
    ASSERT_TRUE(presenter->finish(runOne, DialogOutcome{RunOutcome::deferred, "ok", {}, 60}));
    EXPECT_EQ(delegate->runsFromBefore(), std::vector<std::string>{runOne});

    LogRecorder::shared().clear();
    daemon.listen();
    fireAfter(1);
    ASSERT_TRUE(connectedTo(delegate));
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        // Both requests for the run get the stored deferred result at once. The second request
        // stands for a daemon that stopped before reading the first answer.
        const auto response = this->ask(AgentRequest::Present{presentRequest(runOne)});
        ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << lastReply;
        const RunResult& result = response->as<AgentResponse::Result>()->result;
        EXPECT_EQ(result.outcome, RunOutcome::deferred);
        EXPECT_EQ(result.deferMinutes, 60);
    }
    EXPECT_EQ(presenter->presentCalls, 1) << "nobody is asked twice";
    // A daemon that read the answer has the run dismissed; it is gone.
    EXPECT_EQ(ask(AgentRequest::Dismiss{runOne}), (AgentResponse{AgentResponse::Ok{}}));
    // Dismissing the run after its answer was read removes it from runsFromBefore.
    EXPECT_TRUE(delegate->runsFromBefore().empty());
}

// A daemon that stays away takes its dialogs with it: they are closed once
// it has been gone for the limit, counted from when it went, however often
// the agent tries meanwhile.
TEST_F(AgentDelegateTest, DialogsOfADaemonThatStaysAwayAreClosed) {
    daemon.listen();
    auto delegate = start();
    ASSERT_TRUE(connectedTo(delegate));
    daemon.askLater(encodeRequest(AgentRequest::Present{presentRequest(runOne)}), std::make_shared<std::optional<std::string>>());
    ASSERT_TRUE(loop->runUntil([&] { return presenter->onScreen.size() == 1; }));
    daemon.stop();
    ASSERT_TRUE(loop->runUntil([&] { return !delegate->connected(); }));
    // Each retry fails while the daemon is away, so each fired wait queues the doubled one: 1
    // gives 2, 2 gives 4, 4 gives 8. Firing them must never schedule a second away-limit timer.
    for (double wait : {1.0, 2.0, 4.0}) {
        fireAfter(wait);
        ASSERT_TRUE(loop->runUntil([&] { return std::count(waits.begin(), waits.end(), wait * 2) == 1; }));
    }
    // The away limit was set once, when the connection was lost, and retries do not restart it.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), AgentDelegate::awayLimitSeconds), 1) << "one limit, from the loss";
    EXPECT_TRUE(presenter->onScreen.contains(runOne));
    // Running the away-limit timer closes the dialog and clears runsFromBefore.
    fireAfter(AgentDelegate::awayLimitSeconds);
    EXPECT_EQ(presenter->dismissed, std::vector<std::string>{runOne});
    EXPECT_TRUE(delegate->runsFromBefore().empty());
    EXPECT_TRUE(LogRecorder::shared().contains("The daemon stayed away; its dialog is closed"));
}

} // namespace
} // namespace tallowick
