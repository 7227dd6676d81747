/*
 * Runs the agent's side of a session: it connects to the daemon, introduces itself with a hello,
 * and presents the runs the daemon asks for. Until the hello is acknowledged, `send` holds
 * requests in a bounded queue and `sendHeld` releases them in order. Every callback holds a weak
 * reference, so late answers find the delegate gone. When the connection is lost, dialogs stay on
 * screen but lose their reply. An answer given meanwhile is kept in `presented_` until the daemon
 * presents the run again. Answers already sent are kept in `sentAnswers_` for `awayLimitSeconds`,
 * and `registrations_` stamps each registration so a timer from an earlier one does nothing.
 */
#include "TallowickAgent/AgentDelegate.hpp"

#include "TallowickAgent/SessionDiscovery.hpp"
#include "TallowickKit/IPC/Messages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <unistd.h>

namespace tallowick {

namespace {

// Cap for the doubling reconnect delay. After an acknowledged hello the delay restarts at 1 s, so
// failures wait 1, 2, 4, 8, 16, 32, then 60 s each time.
constexpr double maximumReconnectDelay = 60.0;
// Period of the network-name sample once the daemon asks for it; only changes are sent on.
constexpr auto ssidSamplingInterval = std::chrono::seconds(15);
// A desktop may report one unlock through both the session and the
// screensaver; a second report this soon is the same unlock.
constexpr double unlockRepeatSeconds = 2.0;

// Relays the agent's log events to the daemon; events logged while there is
// no connection are dropped.
class DaemonLogRelay final : public LogSink {
public:
    // The delegate is held weakly, so the sink added to the shared log does not keep the agent
    // alive.
    DaemonLogRelay(std::weak_ptr<AgentDelegate> delegate, std::shared_ptr<MainLoop> loop)
        : delegate_(std::move(delegate)), loop_(std::move(loop)) {}

    // The send happens in a task on the main loop. The delegate is looked up only then, so an
    // event logged after it is gone is dropped. Through `send`, the event is held until the hello
    // is acknowledged, or answered with none when there is no connection.
    void write(const LogEvent& event) override {
        loop_->post([delegate = delegate_, event] {
            if (auto strong = delegate.lock())
                strong->send(DaemonRequest::Log{event}, [](std::optional<DaemonResponse>) {});
        });
    }

private:
    std::weak_ptr<AgentDelegate> delegate_;
    std::shared_ptr<MainLoop> loop_;
};

// Logs under the agent category, tagged with a run ID when one is given.
void logAgent(LogLevel level, std::string message, std::optional<std::string> run = std::nullopt) {
    Log::shared().log(level, LogCategory::agent, std::move(message), std::nullopt, std::move(run));
}

// A cancelled outcome with every other field at its default; it ends banner runs that were
// dismissed before they showed.
DialogOutcome cancelledOutcome() {
    DialogOutcome outcome;
    outcome.outcome = RunOutcome::cancelled;
    return outcome;
}

} // namespace

// A banner run waiting for the notification side to answer. `number` keys it in `waiting_`, so a
// callback can tell whether it was dismissed meanwhile, and `done` is moved out when it is finally
// shown.
struct AgentDelegate::WaitingRun {
    std::uint64_t number = 0;
    std::string runID;
    RunSource source = RunSource::workflow;
    Dialog dialog;
    Branding branding;
    std::shared_ptr<DialogActionHandler> handler;
    RunPresenter::Done done;
};

// Made through a shared_ptr because every callback below relies on weak_from_this.
std::shared_ptr<AgentDelegate> AgentDelegate::create(SessionKind session, AgentSurroundings surroundings) {
    return std::shared_ptr<AgentDelegate>(new AgentDelegate(session, std::move(surroundings)));
}

// The monitor keeps a reference to the clock object that `surroundings_` points to, so that clock
// must outlive the delegate.
AgentDelegate::AgentDelegate(SessionKind session, AgentSurroundings surroundings)
    : session_(session), surroundings_(std::move(surroundings)),
      activity_(surroundings_.probes, *surroundings_.clock) {}

// The log sink comes first so the start line is relayed; with no connection yet, that relay gets
// none and the line stays local.
void AgentDelegate::applicationDidFinishLaunching() {
    Log::shared().addSink(std::make_shared<DaemonLogRelay>(weak_from_this(), surroundings_.loop));
    logAgent(LogLevel::info, "TallowickAgent " + std::string(Identity::version) + " started (" +
                                 std::string(rawValue(session_)) + ", uid " + std::to_string(::getuid()) + ")");
    // Start-up counts as a session event, so the readiness grace period begins now.
    activity_.lastSessionEvent = surroundings_.clock->now();
    // Unlock, wake and launch events are watched only in a user (aqua) session.
    if (session_ == SessionKind::aqua)
        observeSessionEvents();
    // The connection is made as a task of its own, after the start line's
    // relay found none.
    surroundings_.loop->post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->connect();
    });
}

// Combines the uid and the login session's ID, e.g. uid 501 and session "c2" give "501-c2"; none
// when no login session is found.
std::optional<std::string> AgentDelegate::auditSessionID() {
    std::optional<SeatSession> session = agentLoginSession();
    if (!session)
        return std::nullopt;
    return std::to_string(::getuid()) + "-" + session->id;
}

// None in the login-window session, or when the uid has no user entry.
std::optional<std::string> AgentDelegate::currentUser() const {
    if (session_ == SessionKind::loginwindow)
        return std::nullopt;
    if (std::optional<UserEntry> entry = lookupUser(static_cast<std::uint32_t>(::getuid())))
        return entry->name;
    return std::nullopt;
}

AgentHello AgentDelegate::hello(bool notificationsAuthorized) const {
    AgentHello hello;
    hello.version = tallowickXPCVersion;
    hello.session = session_;
    hello.uid = static_cast<std::uint32_t>(::getuid());
    hello.user = currentUser();
    hello.pid = static_cast<std::int32_t>(::getpid());
    hello.notificationsAuthorized = notificationsAuthorized;
    hello.auditSession = auditSessionID();
    // Runs still shown without a reply come first and recently sent answers after them, so
    // trimming to `maxPresentedRuns` drops sent answers before open dialogs.
    hello.presentedRuns = runsFromBefore();
    if (hello.presentedRuns.size() > AgentHello::maxPresentedRuns)
        hello.presentedRuns.resize(AgentHello::maxPresentedRuns);
    return hello;
}

// A presented run without a reply is one whose connection went away: it is still on screen or
// holds a kept answer.
bool AgentDelegate::showsRunsFromBefore() const {
    return std::any_of(presented_.begin(), presented_.end(),
                       [](const auto& entry) { return !entry.second.reply; });
}

std::vector<std::string> AgentDelegate::runsFromBefore() const {
    std::vector<std::string> runs;
    for (const auto& [runID, presented] : presented_)
        if (!presented.reply)
            runs.push_back(runID);
    // Sent answers older than `awayLimitSeconds` are left out even if they are not yet purged from
    // the map.
    const double now = surroundings_.clock->monotonicSeconds();
    for (const auto& [runID, sent] : sentAnswers_)
        if (now - sent.sentAt <= awayLimitSeconds)
            runs.push_back(runID);
    return runs;
}

// Each call opens a fresh connection, which stays unregistered until its hello is acknowledged.
// Requests arriving after the delegate is gone are answered "agent shutting down".
void AgentDelegate::connect() {
    std::weak_ptr<AgentDelegate> weak = weak_from_this();
    DaemonConnection::Handlers handlers;
    handlers.onRequest = [weak](std::string payload, std::shared_ptr<Reply> reply) {
        if (auto self = weak.lock())
            self->answer(std::move(payload), std::move(reply));
        else
            reply->send(XPCCodec::encode(AgentResponse{AgentResponse::Error{"agent shutting down"}}));
    };
    handlers.onLost = [weak] {
        if (auto self = weak.lock())
            self->connectionLost();
    };
    connection_ = surroundings_.link->open(std::move(handlers));
    registered_ = false;
    // `attempt` identifies this connection, so a late authorization answer for a connection
    // already replaced sends no hello.
    std::shared_ptr<DaemonConnection> attempt = connection_;
    // The hello waits for the banner presenter's answer; the main thread
    // does not.
    surroundings_.notificationsAuthorized([weak, attempt](bool authorized) {
        auto self = weak.lock();
        // A connection lost or replaced meanwhile has been dealt with.
        if (self && self->connection_ == attempt)
            self->sendHello(attempt, authorized);
    });
}

// Sends on `attempt` directly rather than through `send`, which would hold the hello behind itself
// while `registered_` is false.
void AgentDelegate::sendHello(const std::shared_ptr<DaemonConnection>& attempt, bool notificationsAuthorized) {
    std::weak_ptr<AgentDelegate> weak = weak_from_this();
    // The hello goes first, past what waits for it.
    attempt->send(DaemonRequest::Hello{hello(notificationsAuthorized)}, [weak, attempt](std::optional<DaemonResponse> response) {
        auto self = weak.lock();
        // A hello of a connection that has since been replaced decides
        // nothing about the current one.
        if (!self || (self->connection_ && self->connection_ != attempt))
            return;
        if (!response) {
            self->scheduleReconnect();
        } else if (const auto* error = response->as<DaemonResponse::Error>()) {
            logAgent(LogLevel::error, "Daemon rejected hello: " + error->message);
            self->scheduleReconnect();
        } else if (const auto* ack = response->as<DaemonResponse::HelloAcknowledged>()) {
            // Success restarts the reconnect back-off at 1 s.
            self->reconnectDelay_ = 1.0;
            // The daemon's watch list replaces the previous one on every acknowledgement.
            self->watchedBundleIDs_ = {ack->ack.watchedBundleIDs.begin(), ack->ack.watchedBundleIDs.end()};
            // Registration and releasing held requests happen only for the connection that is
            // still current.
            if (self->connection_ == attempt) {
                self->registered_ = true;
                self->sendHeld();
                // What is still shown from before is the daemon's to hand
                // back now; what it leaves goes.
                const std::uint64_t registration = ++self->registrations_;
                // After `handBackSeconds`, any run the daemon has not presented again is
                // dismissed.
                if (self->showsRunsFromBefore())
                    self->surroundings_.after(
                        std::chrono::milliseconds(static_cast<std::int64_t>(handBackSeconds * 1000)),
                        [weak, registration] {
                            auto self = weak.lock();
                            if (self && self->registered_ && self->registrations_ == registration)
                                self->dismissRunsFromBefore("The daemon did not ask for the run again");
                        });
            }
            // Reporting restarts on each acknowledgement that asks for it. Clearing `lastSSID_`
            // makes the next sample count as a change.
            if (self->session_ == SessionKind::aqua && ack->ack.needsSSID) {
                // A daemon that asks has not necessarily heard the name
                // (it may have restarted): it is sent again.
                self->lastSSID_.reset();
                self->startSSIDReporting();
            }
            logAgent(LogLevel::info, "Connected to daemon");
        } else {
            self->scheduleReconnect();
        }
    });
}

// With no connection, `done` gets none at once. While the hello is pending, the request is held.
// Otherwise it goes straight out.
void AgentDelegate::send(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done) {
    if (!connection_) {
        done(std::nullopt);
        return;
    }
    if (!registered_) {
        holdForHello(std::move(request), std::move(done));
        return;
    }
    connection_->send(std::move(request), std::move(done));
}

namespace {

// Returns the event inside a session-event report, or null for any other request; held events age
// out and other requests do not.
const SessionEvent* heldEvent(const DaemonRequest& request) {
    const auto* report = request.as<DaemonRequest::SessionEventReport>();
    return report ? &report->event : nullptr;
}

// Network-name reports replace each other in the hold queue.
bool isNetworkName(const DaemonRequest& request) {
    const SessionEvent* event = heldEvent(request);
    return event && event->as<SessionEvent::SSID>() != nullptr;
}

} // namespace

// Removes held session events older than `heldEventMaximumAge`, plus those `replaced` picks, and
// answers them with none. The answers run after the erase because an answer may call `send`, which
// would change `waitingForHello_` during the erase.
void AgentDelegate::dropHeld(const std::function<bool(const HeldRequest&)>& replaced) {
    const double now = surroundings_.clock->monotonicSeconds();
    std::vector<std::function<void(std::optional<DaemonResponse>)>> unanswered;
    std::erase_if(waitingForHello_, [&](HeldRequest& held) {
        const bool stale = heldEvent(held.request) && now - held.heldAt > heldEventMaximumAge;
        if (!stale && !(replaced && replaced(held)))
            return false;
        unanswered.push_back(std::move(held.done));
        return true;
    });
    // Answered once the queue is consistent: an answer may send again.
    for (auto& done : unanswered)
        done(std::nullopt);
}

// A new network name replaces any held one, so only the latest waits. Past `waitingForHelloLimit`,
// the oldest held log line is dropped, or the oldest request when none is a log line. For example,
// a full queue of session events plus one new event loses its front entry.
void AgentDelegate::holdForHello(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done) {
    if (isNetworkName(request))
        dropHeld([](const HeldRequest& held) { return isNetworkName(held.request); });
    else
        dropHeld();
    waitingForHello_.push_back(HeldRequest{std::move(request), std::move(done), surroundings_.clock->monotonicSeconds()});
    if (waitingForHello_.size() <= waitingForHelloLimit)
        return;
    // A daemon that never answers the hello must not make the agent keep
    // everything it logs: log lines give way to session events.
    auto dropped = std::find_if(waitingForHello_.begin(), waitingForHello_.end(), [](const HeldRequest& held) {
        return held.request.as<DaemonRequest::Log>() != nullptr;
    });
    if (dropped == waitingForHello_.end())
        dropped = waitingForHello_.begin();
    std::function<void(std::optional<DaemonResponse>)> unanswered = std::move(dropped->done);
    waitingForHello_.erase(dropped);
    unanswered(std::nullopt);
}

// Stale events go first. The queue is swapped out before sending, so `waitingForHello_` is empty
// and the held requests leave in arrival order.
void AgentDelegate::sendHeld() {
    dropHeld();
    std::deque<HeldRequest> held;
    held.swap(waitingForHello_);
    for (HeldRequest& request : held)
        connection_->send(std::move(request.request), std::move(request.done));
}

// Nothing is done with the daemon's answer.
void AgentDelegate::sendEvent(SessionEvent event) {
    send(DaemonRequest::SessionEventReport{std::move(event)}, [](std::optional<DaemonResponse>) {});
}

// Without an event source, no session events are reported.
void AgentDelegate::observeSessionEvents() {
    if (!surroundings_.sessionEvents)
        return;
    std::weak_ptr<AgentDelegate> weak = weak_from_this();
    SessionEventSource::Handlers handlers;
    handlers.unlocked = [weak] {
        if (auto self = weak.lock())
            self->unlocked();
    };
    handlers.woke = [weak] {
        if (auto self = weak.lock())
            self->woke();
    };
    handlers.applicationLaunched = [weak](std::string desktopID) {
        if (auto self = weak.lock())
            self->applicationLaunched(desktopID);
    };
    surroundings_.sessionEvents->start(std::move(handlers));
}

// A second unlock within 2 s of the last accepted one is ignored: unlocks at 10.0 s and 11.5 s
// count once, and a third at 12.5 s counts because it is measured from 10.0 s. A negative gap (the
// clock went back) counts as a new unlock.
void AgentDelegate::unlocked() {
    const Date now = surroundings_.clock->now();
    if (lastUnlock_) {
        const double since = now.secondsSinceReference - lastUnlock_->secondsSinceReference;
        if (since >= 0 && since < unlockRepeatSeconds)
            return;
    }
    lastUnlock_ = now;
    activity_.lastSessionEvent = now;
    sendEvent(SessionEvent::Unlock{});
}

// Wakes are not deduplicated; each one restarts the grace period.
void AgentDelegate::woke() {
    activity_.lastSessionEvent = surroundings_.clock->now();
    sendEvent(SessionEvent::Wake{});
}

// Only launches of desktop IDs in the daemon's latest watch list are reported.
void AgentDelegate::applicationLaunched(const std::string& desktopID) {
    if (watchedBundleIDs_.contains(desktopID))
        sendEvent(SessionEvent::AppLaunched{desktopID});
}

// Samples at once, then every 15 s.
void AgentDelegate::startSSIDReporting() {
    if (session_ != SessionKind::aqua || !surroundings_.sessionEvents)
        return;
    reportSSID();
    ssidTimer_ = surroundings_.loop->startRepeating(ssidSamplingInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->reportSSID();
    });
}

// `lastSSID_` stores the last name sent, where no network is itself a value. It stays empty until
// the first sample is sent, so a first sample of no network is reported too.
void AgentDelegate::reportSSID() {
    // One sample at a time: a network manager slow to answer gets no second
    // question meanwhile, and a sample out when reporting restarts serves as
    // its first.
    if (!surroundings_.sessionEvents || samplingSSID_)
        return;
    samplingSSID_ = true;
    surroundings_.sessionEvents->currentSSID([weak = weak_from_this()](std::optional<std::string> name) {
        auto self = weak.lock();
        if (!self)
            return;
        self->samplingSSID_ = false;
        if (self->lastSSID_ && *self->lastSSID_ == name)
            return;
        self->lastSSID_ = name;
        self->sendEvent(SessionEvent::SSID{std::move(name)});
    });
}

// A loss with no current connection has already been handled, because `scheduleReconnect` clears
// it, so a second report does nothing.
void AgentDelegate::connectionLost() {
    if (!connection_)
        return;
    scheduleReconnect();
}

// Ends every run shown without a reply. It also forgets all sent answers, so a later present of
// one of those runs shows a new dialog.
void AgentDelegate::dismissRunsFromBefore(const std::string& why) {
    std::vector<std::string> lost;
    for (const auto& [runID, presented] : presented_)
        if (!presented.reply)
            lost.push_back(runID);
    sentAnswers_.clear();
    for (const std::string& runID : lost) {
        // Forgotten first: the outcome of its dismissal goes nowhere.
        presented_.erase(runID);
        logAgent(LogLevel::notice, why + "; its dialog is closed", runID);
        dismissRun(runID);
    }
}

// Closes the run wherever it may be: window presenter, banner, or still waiting for the
// notification side. A waiting run is ended with a cancelled outcome.
void AgentDelegate::dismissRun(const std::string& runID) {
    surroundings_.presenter->dismiss(runID);
    if (surroundings_.banners)
        surroundings_.banners->dismiss(runID);
    dismissWaiting(runID);
}

// The reply is moved out before branching. Without one, a cancelled result is discarded and any
// other result is kept on the entry for the next present of the run. With one, the entry goes and
// a non-cancelled result is also kept as sent.
void AgentDelegate::deliver(const std::string& runID, RunResult result) {
    const auto found = presented_.find(runID);
    // Dismissed as lost meanwhile.
    if (found == presented_.end())
        return;
    std::function<void(RunResult)> reply = std::move(found->second.reply);
    if (!reply) {
        // No connection can take it now. A person's answer is kept until
        // the daemon asks for the run again; a run ended by the agent has
        // nothing to keep.
        if (result.outcome == RunOutcome::cancelled) {
            presented_.erase(found);
            return;
        }
        logAgent(LogLevel::info, "Answer kept until the daemon asks for the run again", runID);
        found->second.answer = std::move(result);
        return;
    }
    presented_.erase(found);
    if (result.outcome != RunOutcome::cancelled)
        keepSent(runID, result);
    reply(std::move(result));
}

// Each answer gets a rising number; over `keptAnswersLimit`, the lowest number goes. Answering the
// same run again reassigns its entry with a new number.
void AgentDelegate::keepSent(const std::string& runID, const RunResult& result) {
    dropStaleAnswers();
    const std::uint64_t number = ++sentAnswerNumber_;
    sentAnswers_.insert_or_assign(runID, SentAnswer{result, number, surroundings_.clock->monotonicSeconds()});
    if (sentAnswers_.size() > keptAnswersLimit) {
        auto oldest = std::min_element(sentAnswers_.begin(), sentAnswers_.end(), [](const auto& a, const auto& b) {
            return a.second.number < b.second.number;
        });
        sentAnswers_.erase(oldest);
    }
}

// Age is measured on the monotonic clock, so wall-clock changes do not affect it.
void AgentDelegate::dropStaleAnswers() {
    // An answer the daemon read is of no use after a while.
    const double now = surroundings_.clock->monotonicSeconds();
    std::erase_if(sentAnswers_, [now](const auto& entry) { return now - entry.second.sentAt > awayLimitSeconds; });
}

// Tears down the connection, clears the reply of every presented run, and schedules the next
// attempt. The away timer starts only when the connection had been registered. A second loss
// before re-registering starts none, so the limit counts from the first loss, and a registration
// meanwhile changes `registrations_` and disarms it.
void AgentDelegate::scheduleReconnect() {
    if (connection_) {
        connection_->invalidate();
        connection_.reset();
    }
    // What is on screen stays for the daemon to hand back once it is back
    // (it restarts for an upgrade, say); meanwhile an answer is kept. A
    // daemon that stays away, counted from the first loss, takes them with
    // it.
    for (auto& [runID, presented] : presented_)
        presented.reply = nullptr;
    if (registered_ && showsRunsFromBefore())
        surroundings_.after(std::chrono::milliseconds(static_cast<std::int64_t>(awayLimitSeconds * 1000)),
                            [weak = weak_from_this(), registration = registrations_] {
                                auto self = weak.lock();
                                if (self && !self->registered_ && self->registrations_ == registration)
                                    self->dismissRunsFromBefore("The daemon stayed away");
                            });
    registered_ = false;
    // Waits the current delay and doubles it for next time, e.g. 8 s now and 16 s after.
    const double wait = reconnectDelay_;
    reconnectDelay_ = std::min(wait * 2, maximumReconnectDelay);
    // A connection made meanwhile makes this attempt do nothing.
    surroundings_.after(std::chrono::milliseconds(static_cast<std::int64_t>(wait * 1000)), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->connection_)
            self->connect();
    });
}

// An undecodable payload is answered "bad request". The reply is shared, so it can be sent long
// after this returns.
void AgentDelegate::answer(std::string payload, std::shared_ptr<Reply> reply) {
    std::optional<AgentRequest> request;
    try {
        request = XPCCodec::decode<AgentRequest>(payload);
    } catch (const PayloadError&) {
        reply->send(XPCCodec::encode(AgentResponse{AgentResponse::Error{"bad request"}}));
        return;
    }
    handle(std::move(*request), [reply](AgentResponse response) { reply->send(XPCCodec::encode(response)); });
}

// Presenting and readiness reply asynchronously; dismiss replies at once.
void AgentDelegate::handle(AgentRequest request, std::function<void(AgentResponse)> reply) {
    if (auto* present = std::get_if<AgentRequest::Present>(&request.kind)) {
        presentRun(std::move(present->request),
                   [reply](RunResult result) { reply(AgentResponse{AgentResponse::Result{std::move(result)}}); });
    } else if (const auto* question = request.as<AgentRequest::ReadinessQuestion>()) {
        // Answered once the desktop has been read; other requests are
        // handled meanwhile. When the agent goes first the reply is dropped,
        // which answers "agent shutting down".
        activity_.readiness(question->priority, question->graceSeconds, question->respectBusy,
                            [reply](Readiness readiness) {
                                reply(AgentResponse{AgentResponse::ReadinessAnswer{std::move(readiness)}});
                            });
    } else if (const auto* dismiss = request.as<AgentRequest::Dismiss>()) {
        logAgent(LogLevel::info, "Dismiss requested", dismiss->runID);
        // Forgetting the sent answer means a later present of the same run opens a new dialog
        // instead of resending it.
        sentAnswers_.erase(dismiss->runID);
        // Only the named run ends; another run's dialog stays.
        dismissRun(dismiss->runID);
        reply(AgentResponse{AgentResponse::Ok{}});
    } else {
        // Any other request kind is answered Ok.
        reply(AgentResponse{AgentResponse::Ok{}});
    }
}

// There are three cases. A run already in `presented_` gets its kept answer or has its dialog take
// the new reply. A run answered recently gets the sent answer again. Any other run is shown, as a
// window or, for banners, through the notification check.
void AgentDelegate::presentRun(PresentRequest request, std::function<void(RunResult)> done) {
    const Date presentedAt = surroundings_.clock->now();
    const QueuedRun& run = request.run;
    // A run presented before this connection: on screen still, or answered
    // meanwhile. No second window opens; the answer goes where it is asked
    // for now.
    if (const auto found = presented_.find(run.id); found != presented_.end()) {
        if (found->second.answer) {
            RunResult answer = std::move(*found->second.answer);
            presented_.erase(found);
            logAgent(LogLevel::info, "Run handed back; giving the answer kept for it", run.id);
            keepSent(run.id, answer);
            done(std::move(answer));
        } else {
            logAgent(LogLevel::info, "Run handed back; its dialog is on screen already", run.id);
            found->second.reply = std::move(done);
        }
        return;
    }
    dropStaleAnswers();
    if (const auto sent = sentAnswers_.find(run.id); sent != sentAnswers_.end()) {
        logAgent(LogLevel::info, "Run presented again; giving the answer sent before", run.id);
        done(sent->second.result);
        return;
    }
    // The reply is registered before presenting, so `deliver` can find it even if the presenter
    // finishes at once.
    presented_[run.id].reply = std::move(done);
    ActionSurroundings actions{surroundings_.desktop, surroundings_.loop, surroundings_.link->executor(),
                               surroundings_.scriptFolder, currentUser().value_or("")};
    // In the login-window session `currentUser` is none, so the uid's entry supplies the user name
    // for the actions.
    if (actions.userName.empty()) {
        if (std::optional<UserEntry> entry = lookupUser(static_cast<std::uint32_t>(::getuid())))
            actions.userName = entry->name;
    }
    auto executor = std::make_shared<ActionExecutor>(request.userScripts, run.id, run.workflowID, std::move(actions));

    // Runs when the dialog closes. It marks the close for readiness, builds the result with
    // presentation and response times, and hands it to `deliver`. `exitCode` is set to 0 here.
    RunPresenter::Done finished = [weak = weak_from_this(), executor, presentedAt, runID = run.id,
                                   dialogID = run.dialog.id,
                                   workflowID = run.workflowID](const DialogOutcome& outcome) {
        auto self = weak.lock();
        if (!self)
            return;
        const Date respondedAt = self->surroundings_.clock->now();
        self->activity_.lastDialogClosed = respondedAt;
        RunResult result;
        result.runID = runID;
        result.dialogID = dialogID;
        result.workflowID = workflowID;
        result.user = self->currentUser();
        result.button = outcome.buttonID;
        result.fields = outcome.fields;
        result.outcome = outcome.outcome;
        result.deferMinutes = outcome.deferMinutes;
        // A banner's time-out reports only its outcome.
        result.timedOut = outcome.timedOut || outcome.outcome == RunOutcome::timeout;
        result.presentedAt = presentedAt;
        result.respondedAt = respondedAt;
        result.exitCode = 0;
        self->deliver(runID, std::move(result));
    };
    // A run with a workflow ID counts as a workflow run, any other as one-off.
    const RunSource source = run.workflowID ? RunSource::workflow : RunSource::oneOff;
    if (run.dialog.style != DialogStyle::banner) {
        surroundings_.presenter->present(run.id, source, run.dialog, request.branding, executor, std::move(finished));
        return;
    }
    // A banner cannot fall back to a banner: a missing or banner fallback becomes a window.
    DialogStyle fallback = run.bannerFallback.value_or(DialogStyle::window);
    if (fallback == DialogStyle::banner)
        fallback = DialogStyle::window;
    auto waiting = std::make_shared<WaitingRun>(
        WaitingRun{nextWaiting_++, run.id, source, run.dialog, request.branding, executor, std::move(finished)});
    waiting_.emplace(waiting->number, waiting);
    presentBanner(std::move(waiting), fallback);
}

// Without a banner presenter, the run shows in its fallback style whether or not notifications are
// authorized; authorization only decides whether the notice is logged.
void AgentDelegate::presentBanner(std::shared_ptr<WaitingRun> run, DialogStyle fallback) {
    std::weak_ptr<AgentDelegate> weak = weak_from_this();
    if (!surroundings_.banners) {
        surroundings_.notificationsAuthorized([weak, run, fallback](bool authorized) {
            auto self = weak.lock();
            // A run dismissed meanwhile has ended already.
            if (!self || !self->waiting_.contains(run->number))
                return;
            if (!authorized)
                logAgent(LogLevel::notice,
                         "Notifications not allowed; showing banner as " + std::string(rawValue(fallback)), run->runID);
            self->showWaiting(run, *self->surroundings_.presenter, fallback);
        });
        return;
    }
    // Text fields need a server that supports replies; this is checked against the same capability
    // list the banner is then built with.
    const bool needsText = std::any_of(run->dialog.fields.begin(), run->dialog.fields.end(),
                                       [](const Field& field) { return field.type == FieldType::text; });
    // One question to the server decides, and the banner is made for the
    // same answer.
    surroundings_.banners->capabilities([weak, run, fallback, needsText](std::vector<std::string> offered) {
        auto self = weak.lock();
        if (!self || !self->waiting_.contains(run->number))
            return;
        if (!BannerPresenter::authorizes(offered)) {
            logAgent(LogLevel::notice,
                     "Notifications not allowed; showing banner as " + std::string(rawValue(fallback)), run->runID);
            self->showWaiting(run, *self->surroundings_.presenter, fallback);
        } else if (needsText && !BannerPresenter::takesText(offered)) {
            // The text field would be lost on a server without replies.
            logAgent(LogLevel::notice,
                     "Notifications take no text input; showing banner as " + std::string(rawValue(fallback)),
                     run->runID);
            self->showWaiting(run, *self->surroundings_.presenter, fallback);
        } else {
            // Leaving `waiting_` first means a later `dismissWaiting` will not cancel a run the
            // banner presenter now owns.
            self->waiting_.erase(run->number);
            self->surroundings_.banners->present(run->runID, run->source, run->dialog, run->branding, run->handler,
                                                 std::move(run->done), std::move(offered));
        }
    });
}

// The run leaves `waiting_` before presenting, so `done` reaches it once only, through the
// presenter. A given style replaces the dialog's own, on a copy.
void AgentDelegate::showWaiting(const std::shared_ptr<WaitingRun>& run, RunPresenter& presenter,
                                std::optional<DialogStyle> style) {
    waiting_.erase(run->number);
    Dialog dialog = run->dialog;
    if (style)
        dialog.style = *style;
    presenter.present(run->runID, run->source, std::move(dialog), run->branding, run->handler, std::move(run->done));
}

// No run ID ends every waiting run. Completions run after the map is updated, because `done` leads
// to `deliver` and a reply that may start new work.
void AgentDelegate::dismissWaiting(const std::optional<std::string>& runID) {
    std::vector<std::shared_ptr<WaitingRun>> ended;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (!runID || it->second->runID == *runID) {
            ended.push_back(it->second);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::shared_ptr<WaitingRun>& run : ended)
        run->done(cancelledOutcome());
}

} // namespace tallowick
