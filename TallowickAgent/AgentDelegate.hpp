#pragma once

// The agent's central object: it opens the one connection to the daemon,
// registers with a hello, reconnects with a back-off (1 s, doubling to 60 s,
// back to 1 s after an acknowledged hello), answers the daemon's requests
// (present, readiness, dismiss, ping), turns every presented run into a
// RunResult, and relays the agent's own log events to the daemon.
//
// Nothing goes out on a connection before its hello, which waits for the
// banner permission (up to the notification server's limit): session events
// and relayed log lines that come meanwhile wait, in order, and go out once
// the hello is acknowledged. A hello that fails keeps them for the next
// connection's; while there is no connection at all, they are dropped.
// A session event is news only while it is fresh: one held longer than
// half a minute (a daemon that accepts and never answers, then restarts
// hours later) is dropped rather than sent late, where it would fire an
// unlock's workflow long after the unlock. Of the Wi-Fi names only the
// newest waits: an older one is no longer true.
//
// A dialog on screen outlives the connection it came on: when the daemon
// goes away (it restarts for an upgrade, say) the dialog stays, and what
// the person answers meanwhile is kept. The next hello names those runs
// (presentedRuns), and the daemon hands each back (its present request
// then finds the dialog on screen and opens no second window, or gets the
// kept answer at once) or has it dismissed. A run the daemon does not ask
// for again within handBackSeconds of the acknowledgement, or every such
// run once the daemon has stayed away for awayLimitSeconds, is dismissed.
// An answer sent is kept a while too: a daemon that stopped before it read
// it presents the run again, and is given the same answer, so the person
// answers once.
//
// Everything here runs on the main thread; the transport reaches it only
// through tasks posted there (DaemonLink). The main thread never waits for
// a desktop service: the permission for banners and the Wi-Fi name come as
// answers, and at most one Wi-Fi sample is out at a time.

#include "TallowickAgent/ActionExecutor.hpp"
#include "TallowickAgent/ActivityMonitor.hpp"
#include "TallowickAgent/BannerPresenter.hpp"
#include "TallowickAgent/DaemonLink.hpp"
#include "TallowickAgent/RunPresenter.hpp"
#include "TallowickAgent/SessionEvents.hpp"
#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/Model/Clock.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallowick {

// What the delegate works with; main.cpp gives the real ones, tests fakes.
struct AgentSurroundings {
    std::shared_ptr<MainLoop> loop;
    std::shared_ptr<DaemonLink> link;
    std::shared_ptr<RunPresenter> presenter;
    // Banner runs while notifications are allowed; none: every banner is
    // shown by `presenter` in its fallback style.
    std::shared_ptr<BannerPresenter> banners;
    std::shared_ptr<ActivityProbes> probes;
    // Unlock, wake, launches and the Wi-Fi name; none: nothing is watched.
    std::shared_ptr<SessionEventSource> sessionEvents;
    std::shared_ptr<DesktopServices> desktop;
    const Clock* clock = &SystemClock::shared();
    // Runs `task` on the main thread after `delay`.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
    // Asks whether notification banners may be shown; `done` gets the
    // answer on the main thread, later or at once. The hello reports it and
    // banner runs fall back to a dialog without it.
    std::function<void(std::function<void(bool authorized)> done)> notificationsAuthorized =
        [](std::function<void(bool)> done) { done(false); };
    // The folder for inline user scripts; none: the user's private one.
    std::optional<std::filesystem::path> scriptFolder;
};

class AgentDelegate : public std::enable_shared_from_this<AgentDelegate> {
public:
    static std::shared_ptr<AgentDelegate> create(SessionKind session, AgentSurroundings surroundings);

    // The start-up: log relay, start line, grace, then a connection attempt.
    void applicationDidFinishLaunching();

    // Opens a connection and registers.
    void connect();

    // Sends one request on the current connection; `done` gets the response,
    // or none without a connection or an answer. Before the connection's
    // hello is acknowledged the request waits for it. Never fails.
    void send(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done);

    // Requests waiting for a hello are kept up to this many; beyond, the
    // oldest log line goes first, then the oldest request.
    static constexpr std::size_t waitingForHelloLimit = 1000;
    // A session event held longer than this (on the clock's monotonic
    // seconds, which count a suspended machine's sleep) is dropped.
    static constexpr double heldEventMaximumAge = 30.0;

    // How long dialogs stay on screen while the daemon is away.
    static constexpr double awayLimitSeconds = 300.0;
    // How long after an acknowledged hello the daemon has to hand back a
    // run the agent still shows from before.
    static constexpr double handBackSeconds = 60.0;
    // Answers sent and kept in case the daemon asks again, at most.
    static constexpr std::size_t keptAnswersLimit = 16;

    // Sends a session event and ignores the reply.
    void sendEvent(SessionEvent event);

    void connectionLost();
    void scheduleReconnect();

    // Answers one request of the daemon through `reply`: at once, or for a
    // readiness question once the desktop has been read and for a
    // presentation once the run has ended.
    void handle(AgentRequest request, std::function<void(AgentResponse)> reply);

    // Installs the session-event watchers (user sessions only).
    void observeSessionEvents();
    // Starts reporting the Wi-Fi name: a sample now, then every 15 s.
    void startSSIDReporting();
    // Takes one sample and reports it when it differs from the last sent;
    // nothing while the previous sample has not come back yet.
    void reportSSID();

    // Presents a run and gives its result.
    void presentRun(PresentRequest request, std::function<void(RunResult)> done);

    // "<uid>-<session>" of the login session this agent serves
    // (agentLoginSession()), or none.
    static std::optional<std::string> auditSessionID();

    // The hello as this agent fills it, with the banner permission as the
    // banner presenter answered.
    AgentHello hello(bool notificationsAuthorized) const;

    SessionKind session() const { return session_; }
    bool connected() const { return connection_ != nullptr; }
    // Whether the current connection's hello has been acknowledged.
    bool registered() const { return registered_; }
    // How many requests wait for a hello.
    std::size_t waitingForHello() const { return waitingForHello_.size(); }
    // Runs presented on a connection that has ended and still shown, or
    // answered while no connection could take the answer.
    std::vector<std::string> runsFromBefore() const;
    double reconnectDelay() const { return reconnectDelay_; }
    const std::set<std::string>& watchedBundleIDs() const { return watchedBundleIDs_; }
    bool reportsSSID() const { return ssidTimer_ != nullptr; }
    bool samplingSSID() const { return samplingSSID_; }
    ActivityMonitor& activity() { return activity_; }

private:
    AgentDelegate(SessionKind session, AgentSurroundings surroundings);

    // A run waiting for the banner presenter's answers before it is shown.
    struct WaitingRun;

    // A request that waits for the hello, and where its answer goes.
    struct HeldRequest {
        DaemonRequest request;
        std::function<void(std::optional<DaemonResponse>)> done;
        double heldAt = 0;  // the clock's monotonic seconds
    };

    void answer(std::string payload, std::shared_ptr<Reply> reply);
    void holdForHello(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done);
    // Drops the held session events that are too old to be sent, and
    // those `replaced` says a newer request replaces; each gets no answer.
    void dropHeld(const std::function<bool(const HeldRequest&)>& replaced = {});
    // Sends what waited for the hello, in order, on the current connection.
    void sendHeld();
    void sendHello(const std::shared_ptr<DaemonConnection>& attempt, bool notificationsAuthorized);
    void presentBanner(std::shared_ptr<WaitingRun> run, DialogStyle fallback);
    // Takes a waiting run off the list and shows it through `presenter`,
    // in `style` when one is given.
    void showWaiting(const std::shared_ptr<WaitingRun>& run, RunPresenter& presenter, std::optional<DialogStyle> style);
    // Ends the waiting runs of that identifier (none: every one) as
    // cancelled.
    void dismissWaiting(const std::optional<std::string>& runID);
    // Ends the presentation of a run wherever it is (a window, a banner, a
    // banner waiting for the server's answers).
    void dismissRun(const std::string& runID);
    // Gives the answer of a presented run to the connection that asked for
    // it, or keeps it while none can take it.
    void deliver(const std::string& runID, RunResult result);
    // Keeps an answer sent, in case the daemon asks for the run again, for
    // awayLimitSeconds at most.
    void keepSent(const std::string& runID, const RunResult& result);
    void dropStaleAnswers();
    // Whether a run presented on a connection that ended is still shown
    // (or answered, its answer kept).
    bool showsRunsFromBefore() const;
    // Dismisses those runs, and forgets the answers kept for one: the
    // daemon did not ask again.
    void dismissRunsFromBefore(const std::string& why);
    void unlocked();
    void woke();
    void applicationLaunched(const std::string& desktopID);
    std::optional<std::string> currentUser() const;

    const SessionKind session_;
    AgentSurroundings surroundings_;
    std::shared_ptr<DaemonConnection> connection_;
    bool registered_ = false;
    std::deque<HeldRequest> waitingForHello_;
    double reconnectDelay_ = 1.0;
    std::set<std::string> watchedBundleIDs_;
    // None: not yet sampled; else the last name sent (itself maybe none).
    std::optional<std::optional<std::string>> lastSSID_;
    std::unique_ptr<MainLoop::Timer> ssidTimer_;
    bool samplingSSID_ = false;
    // Banner runs asking for permission, by a number of their own.
    std::map<std::uint64_t, std::shared_ptr<WaitingRun>> waiting_;
    // Every run presented and not yet ended, by identifier: where its
    // answer goes (none while no connection can take it), or the answer
    // given meanwhile.
    struct Presented {
        std::function<void(RunResult)> reply;
        std::optional<RunResult> answer;
    };
    std::map<std::string, Presented> presented_;
    // Answers sent, kept a while (sentAnswerNumber_ orders them).
    struct SentAnswer {
        RunResult result;
        std::uint64_t number = 0;
        double sentAt = 0;  // the clock's monotonic seconds
    };
    std::map<std::string, SentAnswer> sentAnswers_;
    std::uint64_t sentAnswerNumber_ = 0;
    // Counts hellos acknowledged, so that a timer knows whether what it
    // was set for still holds.
    std::uint64_t registrations_ = 0;
    std::uint64_t nextWaiting_ = 0;
    std::optional<Date> lastUnlock_;
    ActivityMonitor activity_;
};

} // namespace tallowick
