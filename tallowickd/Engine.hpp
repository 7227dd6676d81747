#pragma once

// The daemon's one actor: it owns every piece of daemon state (the
// configuration in force, the presentation queue, the runs presenting on
// each lane, the registered agents, the callers waiting for results, the
// recently finished results) and every operation on it.
//
// Threading. All state lives on one single-threaded io_context, the engine
// thread; every operation must be called there (the XPC server, the trigger
// hub and the configuration watcher spawn their coroutines on executor()).
// Blocking work (configuration loads, state-store writes, the status
// report, user-database and logind lookups) runs on the blocking pool
// through runBlocking and is awaited, so the engine keeps serving others.
// What is already in memory is taken without that trip: stored states when
// the store is free, and the console user and machine values the session
// facts keep current (EnginePlatform::facts).
// The engine is re-entrant: at every co_await another operation may run, so
// no reference or iterator into engine state is held across one; look the
// state up again after each await. The configuration is an immutable
// snapshot, replaced whole on reload; hold the shared_ptr you read.
//
// Operations are spread over files by concern, so work on one never
// collides with work on another:
//   Engine.cpp          construction, start, configuration reload
//   EngineAgents.cpp    agent registry, lanes, session events
//   EngineStatus.cpp    status rows and health checks
//   EngineOneOff.cpp    one-off dialogs, results, waiting callers
//   EnginePump.cpp      the presentation pump, presenting a run on an agent
//   EngineConsole.cpp   whose runs go to which agent, questions to agents
//                       and their deadlines, switches of console user
//   EngineFinish.cpp    finishing runs, completion checks
//   EngineConsider.cpp  trigger firing, manual triggers, consideration
//   EngineTick.cpp      the periodic tick, watched paths, network matches
//   EngineActions.cpp   daemon-side button actions, effects, the policy lock
//   EngineAdmin.cpp     reset and force-complete requests
//   EngineKept.cpp      runs kept across restarts of the daemon: their
//                       files, and what a restart does with them
//
//     auto engine = Engine::create(context.get_executor(), Paths::current());
//     co_await engine->start();

#include "tallowickd/AgentLink.hpp"
#include "tallowickd/EnginePlatform.hpp"
#include "tallowickd/Lane.hpp"
#include "tallowickd/Ledger.hpp"
#include "tallowickd/LockedValue.hpp"
#include "tallowickd/RunStore.hpp"
#include "tallowickd/ScriptRunner.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/Caller.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Media/MediaManager.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/Model/Trigger.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/Workflow/ConditionEvaluator.hpp"
#include "TallowickKit/Workflow/QueuedRun.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"
#include "TallowickKit/Workflow/StatusReport.hpp"
#include "TallowickKit/Workflow/WorkflowLogic.hpp"
#include "TallowickKit/Workflow/WorkflowState.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallowick {

// Which triggers of a kind a firing reaches; the default takes every one.
using TriggerMatch = std::function<bool(const Trigger&)>;

// How log lines and refusals name an action: the case name, then its
// parameters in parentheses, texts quoted and escaped:
//   runScript(id: "fix-vpn")   openURL("https://a.example")   completeWorkflow
std::string actionText(const Action& action);

// Resumes one caller waiting for a run's result; called exactly once.
using RunWaiter = std::function<void(RunResult)>;

// How a caller's one-off dialog is served beside the dialog itself.
struct ShowContext {
    // Called once the caller waits for the result (the dialog queued).
    std::function<void()> whileWaiting;
    // What the caller's request is charged (none for a privileged caller).
    // The engine grows it, without waiting, for the work of queueing the
    // dialog, then moves the dialog's part to a charge of the run's own,
    // which holds the run while it exists and then its result while it is
    // kept; the request keeps what waiting for its reply holds.
    std::shared_ptr<Ledger::Charge> charge;
    // Whose waiter it is: withdrawWaiters(waiterKey) forgets it once its
    // caller has gone (0: never).
    std::uint64_t waiterKey = 0;
    // Whether the line that says the dialog was queued is written (a user's
    // lines are bounded); always when unset.
    std::function<bool()> mayLog;
};

// A run on screen: what the engine needs of it while its presentation
// holds the run itself.
struct PresentingRun {
    std::string id;
    std::optional<std::string> workflowID;
};

// The results of the most recently finished runs, oldest first; holds at
// most `capacity` entries (root's and workflows' results: the last 200).
struct FinishedResults {
    static constexpr std::size_t rootCapacity = 200;
    std::size_t capacity = rootCapacity;

    std::map<std::string, RunResult> results;
    std::deque<std::string> order;

    // Stores the result and returns the identifier that had to leave to
    // make room, if any.
    std::optional<std::string> remember(const std::string& runID, RunResult result);
    const RunResult* find(const std::string& runID) const;
    // Takes every entry of the run out.
    void forget(const std::string& runID);
};

struct EngineOptions {
    EnginePlatform platform = EnginePlatform::live();
    // Log::shared() when null; must outlive the engine.
    Log* log = nullptr;
    // The kill and drain delays of scripts; tests shorten them.
    ProcessRunner::Timing scriptTiming = {};
    // Where root scripts and policy runs become units of their own (under
    // systemd); none: they run as the daemon's children.
    std::shared_ptr<ScriptUnits> scriptUnits = nullptr;
    // What the rows of a status reply for every workflow may take; tests
    // lower it.
    std::size_t statusListBytes = maxStatusListBytes;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Builds the engine with nothing loaded (the empty configuration); reads
    // and creates nothing.
    static std::shared_ptr<Engine> create(asio::any_io_executor executor, Paths paths, EngineOptions options = {});

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    asio::any_io_executor executor() const { return executor_; }
    const Paths& paths() const { return paths_; }
    const Clock& clock() const { return *options_.platform.clock; }
    const EnginePlatform& platform() const { return options_.platform; }
    Log& log() const { return options_.log ? *options_.log : Log::shared(); }

    // Starts a coroutine on the engine thread; what it throws is logged
    // with `what`, never lost.
    void spawn(std::string what, asio::awaitable<void> work);

    // MARK: Start and reload (Engine.cpp)

    // The first load ("startup"), boot detection, the runs a restart kept
    // and what the watched paths hold: what is in place before the
    // listener accepts anybody. Called once; it runs no program and tests
    // no condition, so the daemon is ready at once.
    asio::awaitable<void> prepare();
    // The boot trigger and the first network sweep, which test
    // conditions (a script may take minutes): ordinary work once the daemon
    // serves, after prepare().
    asio::awaitable<void> startTriggers();
    // Both, in their order.
    asio::awaitable<void> start();
    // Replaces the configuration in force and brings the rest in line:
    // cancels runs of removed or disabled workflows, resets states whose
    // version changed, rewrites the status report, refreshes the media
    // cache in the background and, unless the reason is "startup", fires
    // the profile-changed trigger. Never fails.
    asio::awaitable<void> reloadConfig(std::string reason);

    // Called on the engine thread once a loaded configuration has replaced
    // the one before it, and that one is gone. Set before start().
    void whenConfigurationLoaded(std::function<void()> loaded) { configurationLoaded_ = std::move(loaded); }

    // MARK: Agents (EngineAgents.cpp)

    // Records a registered agent, fires the login trigger for a new audit
    // session of a user-session agent ("<uid>-<logind session>"; none: the
    // agent is in no session, and nothing fires), then pumps. Sessions that
    // logind no longer records are forgotten, so what is remembered is
    // bounded by the sessions that exist. `announce`: whether its line goes
    // to the log (within the rate of its user's lines).
    asio::awaitable<void> registerAgent(std::shared_ptr<AgentLink> link, std::optional<std::string> auditSession,
                                        bool announce = true);
    // What a newly registered agent must report, from the configuration in
    // force.
    HelloAck helloAck() const;
    // Forgets a registration; an unknown identifier changes nothing.
    void unregister(const std::string& linkID, bool announce = true);
    // The agent serving a lane now, or none (the console user is looked up
    // on the blocking pool).
    asio::awaitable<std::shared_ptr<AgentLink>> agentFor(Lane lane) const;
    // The same for a console user already known (none: the login window).
    std::shared_ptr<AgentLink> agentFor(Lane lane, const std::optional<ConsoleUser>& console) const;
    // The last Wi-Fi name as of the last network evaluation; callable from
    // any thread, also after the engine is gone.
    std::function<std::optional<std::string>()> currentSSIDProvider() const;
    // A session event from an agent whose hello was acknowledged, in the
    // audit session it registered from (none: in no session). A login
    // fires the login trigger at most once per session, counting the
    // firing its registration made.
    asio::awaitable<void> sessionEvent(SessionEvent event, Caller caller,
                                       std::optional<std::string> auditSession = std::nullopt);

    // MARK: Triggers and consideration (EngineConsider.cpp)

    asio::awaitable<void> fire(TriggerKind kind, TriggerMatch match = {});
    // `requestID`: the caller's name for the request (a run identifier),
    // under which a caller that lost the daemon meanwhile waits for the
    // OnComplete list the request started (result()).
    asio::awaitable<DaemonResponse> manualTrigger(std::string workflowID, Caller caller,
                                                  std::optional<std::string> requestID = std::nullopt);
    asio::awaitable<void> consider(std::string workflowID, std::string reason, bool ignoreInterval,
                                   std::optional<std::string> requestID = std::nullopt);
    // A condition evaluator over the configuration in force: its named
    // conditions, and its root scripts through a copy of the script runner.
    ConditionEvaluator makeEvaluator() const;
    // Evaluates on the blocking pool, never on the engine thread.
    asio::awaitable<bool> evaluateOffThread(ConditionEvaluator evaluator, Condition condition) const;
    // "Jan 5, 2026, 3:04 PM" in the machine's time zone, for a text in no language.
    static std::string formatDate(Date date);

    // MARK: One-off dialogs and waiting callers (EngineOneOff.cpp)

    // A one-off dialog. With `wait`, the reply waits for the run's result.
    // An unprivileged caller's is bounded: its dialogs waiting to be shown
    // in number, their expansion by what the caller has free; and it is
    // addressed to the caller (targetUID): shown only to its own agent
    // while it is the console user, waiting meanwhile.
    asio::awaitable<DaemonResponse> show(ShowRequest request, Caller caller, ShowContext context = {});
    // A run's kept result, or "queued" while it is on its way; a result
    // that is no longer kept says so and which bound made it leave, and
    // only a run never seen (or long gone) is "Unknown run". With `wait`,
    // a run on its way is waited for, as a waiting show does (`context`
    // serves as there): its owner's alone.
    asio::awaitable<DaemonResponse> result(std::string runID, Caller caller, bool wait = false,
                                           ShowContext context = {});
    // The reply of a caller that waits for the run's result.
    asio::awaitable<DaemonResponse> awaitResult(std::string runID, ShowContext context);
    // Keeps the result (see keepResult) and resumes every caller waiting
    // for the run, each once, in the order they began to wait. The run's
    // files go, or, when callers wait, keep its result (without the values
    // of `dialog`'s secure fields) until they have read it, so that a
    // caller that lost the daemon meanwhile finds it when it asks again.
    void resolveWaiters(const std::string& runID, const RunResult& result, const Dialog* dialog = nullptr);
    // What a caller's reply with the run's result holds until it is
    // written (or dropped): letting it go tells the engine that the caller
    // has read it. None when nobody is owed it.
    std::shared_ptr<void> resultReceipt(const std::string& runID);
    // Before the daemon exits: writes what it still has to write of the
    // runs it keeps across restarts, within `seconds`.
    void finishWrites(double seconds);
    // Suspends until resolveWaiters runs for the run. Register before
    // anything can finish the run; `onceWaiting` runs right after the
    // waiter is in place. `waiterKey`: see withdrawWaiters.
    asio::awaitable<RunResult> waitForResult(std::string runID, std::function<void()> onceWaiting = {},
                                             std::uint64_t waiterKey = 0);
    // Resumes, with a cancelled result, every caller waiting with this key
    // (its caller has gone); the runs stay as they are.
    void withdrawWaiters(std::uint64_t waiterKey);

    // MARK: Presentation (EnginePump.cpp)

    asio::awaitable<void> pump();
    // A presentation anew, or of a run its agent still shows from before
    // its connection ended (the daemon restarted, say): that is handed
    // back, without asking whether now is a good moment and without
    // counting as an attempt.
    enum class Presentation { fresh, handedBack };
    // Presents a run taken from the queue.
    asio::awaitable<void> present(QueuedRun run, Lane lane, std::shared_ptr<AgentLink> agent,
                                  Presentation how = Presentation::fresh);

    // MARK: Console switches and questions to agents (EngineConsole.cpp)

    // How long an agent has to say whether now is a good moment; no answer
    // by then counts as none, and the run is presented if the agent still
    // answers a ping.
    static constexpr double readinessDeadlineSeconds = 10;
    // How long an agent has to answer a ping or a dismissal, which it does
    // at once. An agent that misses it has hung: it loses its turn (its
    // connection is closed, so a live agent comes back as a new
    // registration) and its runs go to the next agent.
    static constexpr double answerDeadlineSeconds = 30;
    // A person may take long to answer a dialog, but the agent showing it
    // must stay alive: it is pinged this often while a dialog is on its
    // screen.
    static constexpr double livenessIntervalSeconds = 60;

    // The console user may have changed: looks it up and follows it.
    asio::awaitable<void> consoleChanged();
    // Follows the console user now at the console (none: the login
    // window). When it differs from the one the lanes served, every
    // question to a session agent that no longer serves the lanes (see
    // servesConsole) loses its turn at once:
    // its readiness question counts as unanswered, its presentation is
    // dismissed on that agent and the run goes back to the queue, for the
    // new console user (root's and workflows' runs) or for its owner's
    // return (a user's own dialog); then a pass runs.
    void followConsole(const std::optional<ConsoleUser>& console);
    // Whether the run may be shown on the screen of the console user
    // `consoleUID`: a user's one-off dialog only on its owner's screen.
    static bool presentableTo(const QueuedRun& run, std::optional<std::uint32_t> consoleUID);

    // MARK: Finishing runs (EngineFinish.cpp)

    // Where a finish starts: with an answer just in, or again after a
    // restart of the daemon cut one short (the answer kept on disk; its
    // pressed button's root scripts or policies maybe started already).
    // `answeredBy`: the user whose agent the result came from, whose lines
    // it counts among (else the run's owner's).
    enum class Resumption { none, answered, acting };
    asio::awaitable<void> finish(QueuedRun run, RunResult result, Resumption resumption = Resumption::none,
                                 std::optional<std::uint32_t> answeredBy = std::nullopt);
    // The workflow part of finishing a run whose workflow is still
    // configured: the logic, the pressed button's actions (`pressed`, none
    // when they may not start), the save and the effects
    // (EngineFinishWorkflow.cpp). `redacted` is the result without
    // the values of secure and unreported fields: all the state may keep.
    asio::awaitable<void> finishWorkflowRun(QueuedRun run, RunResult result, RunResult redacted,
                                                 std::optional<DialogButton> pressed, Workflow workflow,
                                                 Resumption resumption = Resumption::none);
    // Whether a pressed button's root scripts and policies may start: after
    // the one under way when a restart cut them short (`acting`), not at
    // all when where they stood is unknown; else they may, each once that
    // it starts is kept on disk with the answer (`kept`), and never when
    // the answer's file cannot be written.
    enum class RootActions { start, startedBefore, unmarked };
    asio::awaitable<RootActions> startingRootActions(std::string runID, std::optional<std::string> workflowID,
                                                     RunResult kept, Resumption resumption);
    // Completes the workflow when its completion condition now holds; a
    // workflow without a stored state, or a finished one, is left alone.
    asio::awaitable<void> checkCompletion(std::string workflowID);
    // The same for a workflow given whole (it may have left the
    // configuration since its effects were produced).
    asio::awaitable<void> checkCompletionOf(Workflow workflow);

    // MARK: Daemon-side actions (EngineActions.cpp)

    // Root scripts, policies and set-state values of a pressed button;
    // `state` is the caller's copy, changed in place.
    asio::awaitable<std::vector<WorkflowEffect>> runButtonActions(DialogButton button, QueuedRun run,
                                                                  RunResult result, WorkflowState& state,
                                                                  std::optional<Workflow> workflow);
    // How the lines about a list that a restart cut short name its action
    // ("the button's action", "OnComplete action") and what follows
    // ("starting" / "not started", "carrying out" / "not carried out"), and
    // whether they name only the root scripts and policies after it.
    struct CutShort {
        std::string action;
        std::string goingOn;
        std::string notGoingOn;
        bool rootWorkOnly = false;
    };
    // Where a list of actions that a restart cut short goes on: after the
    // root script or policy at `started`, once its unit has ended, saying
    // what follows; then none. When it ran as the daemon's child, nothing
    // after it goes on: the line that says so, logged.
    asio::awaitable<std::optional<std::string>> goOnAfter(std::vector<Action> actions, std::size_t started,
                                                          bool asChild, CutShort wording,
                                                          std::optional<std::string> runID,
                                                          std::optional<std::string> workflowID);
    // A state change's OnComplete lists (its runActions effects), each
    // made a list the engine carries out: root scripts without a run
    // environment, policies; every other action is only noted. A list with
    // root scripts or policies is written to disk here, before the state
    // that completes the workflow is saved: a restart after the save
    // carries out what is left of it, one before finds the completion not
    // saved and drops it unbegun (restoreActionLists). Until it has ended,
    // the workflow's status is not yet completed (statusInfos).
    asio::awaitable<std::vector<KeptActions>> keepOnCompleteLists(std::vector<WorkflowEffect> effects,
                                                                  std::string workflowID,
                                                                  std::optional<std::string> runID,
                                                                  std::optional<std::string> requestID);
    // Carries out a saved state change's effects: its OnComplete lists
    // (`lists`, from keepOnCompleteLists, in their order) and completion
    // checks.
    asio::awaitable<void> perform(std::vector<WorkflowEffect> effects, Workflow workflow,
                                  std::vector<KeptActions> lists);
    // Carries out the list from position `from` on, noting on disk each
    // root script or policy before it starts, then logs "Workflow
    // completed" and lets the list go (listEnded).
    asio::awaitable<void> carryOut(KeptActions list, std::size_t from);
    // A kept list that has ended, or will not go on: its file is removed
    // and it no longer holds its workflow's status back.
    void listEnded(const KeptActions& list);
    // Writes the list's file, before its next root script or policy starts
    // (what fails is logged: the list goes on all the same).
    asio::awaitable<void> keepActions(KeptActions list);
    // Runs a device-management policy when no other policy of the daemon
    // runs, checking again every 2 seconds meanwhile; returns its status.
    asio::awaitable<std::int32_t> runPolicyLocked(std::string event, std::optional<std::string> runID,
                                                  std::optional<std::string> workflowID);
    static std::map<std::string, std::string> scriptEnvironment(const RunResult& result, const Dialog& dialog)
    {
        return tallowick::scriptEnvironment(result, dialog);
    }

    // MARK: Tick, paths and network (EngineTick.cpp)

    asio::awaitable<void> tick();
    asio::awaitable<void> sweepPaths(bool initial);
    asio::awaitable<void> evaluateNetwork(bool initial);

    // MARK: Administration (EngineAdmin.cpp)

    asio::awaitable<DaemonResponse> reset(std::string workflowID, Caller caller);
    asio::awaitable<DaemonResponse> complete(std::string workflowID, Caller caller,
                                             std::optional<std::string> requestID = std::nullopt);
    // Takes every queued run of the workflow out of the queue and answers
    // its waiters with a cancelled result; a presenting run stays.
    void withdrawQueuedRuns(const std::string& workflowID);

    // MARK: Runs kept across restarts (EngineKept.cpp)

    // How a user's runs that a restart brought back are charged to it
    // again: `bytes` on its account, whatever its bounds (they were charged
    // before the restart, and bounded then). Set before start(); without it
    // they are charged to nobody.
    using RestoredCharge = std::function<Ledger::Charge(std::uint32_t uid, std::size_t bytes)>;
    void chargeRestoredRunsWith(RestoredCharge charge) { restoredCharge_ = std::move(charge); }

    // MARK: Status and health (EngineStatus.cpp)

    // One row per configured workflow (or the one asked for), sorted by
    // identifier; stored states of other versions show as fresh, and a
    // completed workflow whose OnComplete list is still being carried out
    // (before or after a restart) as presenting, until the list has ended.
    asio::awaitable<std::vector<WorkflowStatusInfo>> statusInfos(std::optional<std::string> workflowID);
    // The reply to a status request: one workflow's row, or the rows of
    // every workflow without their histories; an error when those take more
    // than one reply carries (EngineOptions::statusListBytes).
    asio::awaitable<DaemonResponse> statusReply(std::optional<std::string> workflowID);
    // The same reply for every workflow, encoded: one build on the blocking
    // pool, rows and encoding both, serves every caller that asks while it
    // is under way, and all of them get the same bytes.
    asio::awaitable<SharedPayload> statusListReply();
    // How many of those builds were made; for tests and the log.
    std::uint64_t statusListBuilds() const { return statusListBuilds_; }
    asio::awaitable<std::vector<DoctorCheck>> doctor();
    // Rewrites status.plist from the rows of every workflow.
    asio::awaitable<void> writeStatusReport();

    // MARK: Read-only views, for the status views and tests

    std::shared_ptr<const Configuration> config() const { return config_; }
    const PresentationQueue& queue() const { return queue_; }
    const std::map<Lane, PresentingRun>& presenting() const { return presenting_; }
    const std::map<std::string, std::shared_ptr<AgentLink>>& agents() const { return agents_; }
    // Root's and workflows' results, the last 200.
    const FinishedResults& finished() const { return finished_; }
    // A kept result, root's, a workflow's or a user's; none when not kept.
    const RunResult* keptResult(const std::string& runID) const;
    std::size_t waiterCount() const;
    // What the runs of users' dialogs, and their kept results, are charged.
    const std::map<std::string, Ledger::Charge>& holdings() const { return holdings_; }

private:
    Engine(asio::any_io_executor executor, Paths paths, EngineOptions options);

    // The console user: as the session facts keep it, else looked up on the
    // blocking pool.
    asio::awaitable<std::optional<ConsoleUser>> consoleUser() const;
    // The template values of the machine and of a user (the console user),
    // the same way.
    asio::awaitable<std::map<std::string, std::string>> sessionValues(std::optional<std::uint32_t> uid) const;
    // The stored state of a workflow and saving one, on the blocking pool.
    asio::awaitable<std::optional<WorkflowState>> storedState(std::string workflowID) const;
    // The stored states of many workflows in one trip to the pool (none for
    // each without a state), so a pass over every workflow does not wake a
    // pool thread per workflow.
    asio::awaitable<std::map<std::string, std::optional<WorkflowState>>> storedStates(
        std::vector<std::string> workflowIDs) const;
    asio::awaitable<void> saveState(WorkflowState state) const;
    void startMediaRefresh(std::shared_ptr<const Configuration> config);
    // A user's one-off runs that have not finished.
    std::size_t liveRunsOf(std::uint32_t uid) const;
    // Whether a run of that identifier is queued, on screen, being
    // finished, or its result (or why that left) is kept.
    bool knowsRun(const std::string& runID) const;
    // Keeps a finished run's result: a user's own, charged in place of its
    // run, within that user's bounds; root's and workflows' among their
    // last 200, charged to nobody.
    void keepResult(const std::string& runID, const RunResult& result);
    // Forgets a run whose result is no longer kept, noting why (see
    // evictions_).
    void forgetRun(const std::string& runID, std::string why);
    // Why a run's result is no longer kept, as result() says it; none
    // when nothing is noted for it.
    const std::string* evictionOf(const std::string& runID, std::uint32_t* owner) const;

    // An agent's answer to one question, as ask() awaits it.
    struct Question;
    // How a question waits for its answer.
    struct Asking {
        // None: as long as the agent stays alive (see `watched`).
        std::optional<double> deadlineSeconds;
        // Withdrawn once the agent no longer serves the lanes (a session
        // agent's question only): a question about the console user's
        // screen. A ping or a dismissal is the agent's own.
        bool forTheLanes = true;
        // Pinged every livenessIntervalSeconds while unanswered; an agent
        // that misses a ping loses its turn and the question ends.
        bool watched = false;
    };
    // Sends one question through `exchange` (an exchange with `agent`, not
    // yet begun) and awaits its answer; none when the deadline passed
    // first, the agent lost its turn, or (`forTheLanes`) the agent no
    // longer serves the lanes. The exchange goes on by itself: an answer
    // that comes after that is dropped.
    asio::awaitable<std::optional<AgentLink::Exchange>> ask(std::shared_ptr<AgentLink> agent,
                                                             asio::awaitable<AgentLink::Exchange> exchange,
                                                             Asking asking);
    // Whether the agent answers a ping within answerDeadlineSeconds; one
    // that does not loses its turn (dropUnresponsive).
    asio::awaitable<bool> answersPing(std::shared_ptr<AgentLink> agent);
    // Asks the agent to close a run's dialog, within answerDeadlineSeconds;
    // an agent that does not answer loses its turn.
    asio::awaitable<void> dismissOn(std::shared_ptr<AgentLink> agent, std::string runID);
    // A hung agent loses its turn: every question to it ends unanswered
    // (its presentation goes back to the queue) and its connection is
    // closed, so that no lane waits for it and nothing it was sent stays
    // held; an agent that is only slow connects again. `missed` names the
    // question it left unanswered, for the log.
    void dropUnresponsive(const std::shared_ptr<AgentLink>& agent, const std::string& missed);
    // Pings the agent of a watched question after livenessIntervalSeconds,
    // and again after each answer, while the question is open.
    void watchLiveness(std::uint64_t key);
    asio::awaitable<void> checkLiveness(std::uint64_t key);
    // Ends every question for the lanes whose agent no longer serves them;
    // returns how many ended. `Withdraw::fromRegisteredOnly` spares links no
    // longer registered: a second hello on one connection replaces its
    // link, and what that agent was asked is still answered there.
    enum class Withdraw { fromEveryOther, fromRegisteredOnly };
    std::size_t withdrawQuestionsOfOthers(Withdraw which = Withdraw::fromEveryOther);
    // Starts a presentation pass once the askers of questions just ended
    // have resumed and freed their lanes (a pass spawned at once would run
    // before them and find the lanes busy).
    void passAfterWithdrawals();
    // The session agent that serves the user and banner lanes for the
    // console user `uid`: the one registered last (see agentFor).
    std::shared_ptr<AgentLink> consoleAgent(std::uint32_t uid) const;
    // The readiness question, within its deadline; none when unanswered.
    asio::awaitable<std::optional<AgentResponse>> askReadiness(std::shared_ptr<AgentLink> agent,
                                                               AgentRequest::ReadinessQuestion question);
    // The console user whose agent serves the lane now, followed
    // (followConsole); none for the login-window lane.
    asio::awaitable<std::optional<ConsoleUser>> laneConsole(Lane lane);
    // Suspends until the question ends; endQuestion resumes it.
    static asio::awaitable<std::optional<AgentLink::Exchange>> endOf(std::shared_ptr<Question> question);
    // Ends a question with `answer`, once; later calls change nothing.
    void endQuestion(std::uint64_t key, std::optional<AgentLink::Exchange> answer);
    // Whether the agent serves the lanes now: it is the console user's
    // agent that registered last, for the console user the lanes follow,
    // or a login-window agent; never an agent that lost its turn.
    bool servesConsole(const AgentLink& agent) const;
    // The workflow's stored status goes back to queued (a run of it back
    // in the queue); nothing without a workflow or a stored state.
    asio::awaitable<void> markQueued(std::optional<std::string> workflowID);
    // A presentation taken from its agent (the console user changed, a
    // newer agent of the user took the lanes, or the agent stopped
    // answering): dismissed there, and back in the queue without counting
    // as an attempt.
    asio::awaitable<void> takeBack(QueuedRun run, Lane lane, std::shared_ptr<AgentLink> agent);
    // Starts a pass when the next postponed run becomes due, so that a run
    // postponed by seconds is tried again then and not only at the tick.
    void passWhenNextDue();

    // Notes the runs a registering agent still shows from an earlier
    // connection: those still waiting go back to it at the next pass
    // (handBack); those finished, cancelled or never known here are
    // dismissed there.
    void noteRunsOnScreen(const std::shared_ptr<AgentLink>& link);
    // Hands the first run of the lane that its agent still shows back to
    // it, when that agent serves the lane; true when the lane is taken so
    // (or waits for that run's room). A run whose agent no longer serves
    // the lane is dismissed there and goes the usual way.
    bool handBack(Lane lane, std::optional<std::uint32_t> consoleUID);

    // Brings back what a restart of the daemon in this boot left: waiting
    // runs go back to the queue, answered ones are finished (in tasks of
    // their own). Part of prepare(), before anybody is served.
    asio::awaitable<void> restoreRuns();
    // Brings back the OnComplete lists a restart cut short: each goes on,
    // once the action under way has ended, after the last one started (in
    // a task of its own). Part of prepare(), before restoreRuns().
    asio::awaitable<void> restoreActionLists();
    // Whether a list of actions starts what must not start twice.
    static bool startsRootWork(const std::vector<Action>& actions);
    // Writes a run's file (encoded on the pool), in order with the run's
    // later changes; what fails is logged.
    void keepRun(const QueuedRun& run, std::optional<std::uint32_t> owner);
    // Writes the answer's file of a run and waits for it: what failed (""
    // when nothing did), logged for an answer.
    asio::awaitable<std::string> keepAnswer(std::string runID, KeptRun::Phase phase, RunResult result,
                                            std::optional<KeptRun::StartedAction> started = std::nullopt);
    // Whether a pressed button starts what must not start twice: root
    // scripts, policies.
    static bool actsAsRoot(const DialogButton& button) { return startsRootWork(button.actions); }

    // Fixed at construction.
    const asio::any_io_executor executor_;
    const Paths paths_;
    const EngineOptions options_;
    const std::shared_ptr<StateStore> states_;
    const std::shared_ptr<MediaManager> media_;
    const ScriptRunner scripts_;
    const std::filesystem::path bootSessionFile_;
    const std::shared_ptr<RunStore> runs_;
    const std::shared_ptr<RunStore> actionLists_;
    const std::shared_ptr<LockedValue<std::optional<std::string>>> ssidSnapshot_;

    // The actor's variables; touched only on the engine thread.
    std::shared_ptr<const Configuration> config_;
    PresentationQueue queue_;
    std::map<std::string, std::shared_ptr<AgentLink>> agents_;  // by link identifier
    std::map<Lane, PresentingRun> presenting_;
    struct Waiting {
        std::uint64_t key = 0;
        RunWaiter resume;
    };
    std::map<std::string, std::vector<Waiting>> waiters_;  // by run identifier
    // What each run of a user's dialog holds, charged to the user: its
    // dialog while it exists, then its result while that is kept.
    std::map<std::string, Ledger::Charge> holdings_;
    // Results are kept per caller: root's and workflows' here, the last
    // 200; each user's own apart, within that user's bounds (see
    // keepResult), so nobody's activity evicts another's result.
    FinishedResults finished_;
    FinishedResults usersResults_{std::numeric_limits<std::size_t>::max(), {}, {}};
    // Why results are no longer kept, for result(): for the last 200 of
    // root's and workflows' results that left, and for each user's last
    // keptResultsPerUser, charged to that user.
    struct Eviction {
        std::uint32_t owner = 0;  // 0: root's or a workflow's
        std::string why;
        Ledger::Charge charge;
    };
    std::map<std::string, Eviction> evictions_;
    std::map<std::uint32_t, std::deque<std::string>> evictionOrder_;  // by owner
    std::map<std::string, std::uint32_t> runOwners_;  // one-off run → requesting uid
    // Results kept on disk for callers that have not read them yet: how
    // many such callers.
    std::map<std::string, std::size_t> unreadResults_;
    // The console user whose agents the user and banner lanes serve (none:
    // the login window); followConsole keeps it.
    std::optional<std::uint32_t> lanesConsole_;
    bool lanesConsoleKnown_ = false;
    // Questions awaiting an agent's answer, by key.
    std::map<std::uint64_t, std::shared_ptr<Question>> questions_;
    std::uint64_t nextQuestion_ = 0;
    std::set<std::string> seenSessions_;              // audit sessions that fired the login rule
    std::map<std::string, bool> networkMatched_;      // "<workflow>#<trigger index>"
    std::map<std::string, bool> pathPresent_;         // "<workflow>|<path as configured>"
    std::optional<std::string> lastSSID_;
    Date lastCompletionSweep_{-63114076800.0};  // the distant past: year 1
    bool jamfBusy_ = false;
    // Lanes whose agent is being asked whether it is ready: busy for every
    // other pass, so one run is never handed to two presentations.
    std::set<Lane> asking_;
    // Runs that left their lane and are being finished: still "queued" to a
    // result request until their result is stored.
    std::set<std::string> finishingRuns_;
    // Workflows whose finished run is being applied, one entry per finish
    // under way: a consideration treats them like presenting ones.
    std::multiset<std::string> finishing_;
    // Bumped by every save of a workflow's state; a consideration or a
    // finish that saw another value before its awaits drops its save.
    std::map<std::string, std::uint64_t> stateGeneration_;
    // Order of registration, for "first registered" and tie-breaking among
    // agents connected at the same time.
    std::uint64_t nextRegistration_ = 0;
    std::map<std::string, std::uint64_t> registrationOrder_;
    // The status list being built, and who waits for it.
    std::shared_ptr<std::vector<std::function<void(SharedPayload)>>> statusListWaiters_;
    std::uint64_t statusListBuilds_ = 0;
    // When the previous tick began: the base from which a calendar trigger
    // that never fired looks for its first time.
    std::optional<Date> previousTick_;
    std::function<void()> configurationLoaded_;
    // The pass started when the next postponed run is due, and that time.
    std::unique_ptr<ClockTimer> duePass_;
    std::optional<Date> duePassAt_;
    // Runs queued (or on the screen of a connection that ended) that an
    // agent reported it still shows, with that agent's link identifier.
    std::map<std::string, std::string> resumable_;
    // The boot session the daemon started in (prepare() reads it); runs'
    // files carry it. Whether it is new since the last start: the boot
    // trigger fires then.
    std::string bootSession_;
    bool newBoot_ = false;
    RestoredCharge restoredCharge_;
    // An OnComplete list a restart brought back, while it is carried out
    // and after: who waits for its end, and what stopped it, if anything.
    struct ListInHand {
        bool done = false;
        std::optional<std::string> failure;
        std::vector<std::function<void()>> waiters;
        void end(std::optional<std::string> why);
    };
    static asio::awaitable<void> ended(std::shared_ptr<ListInHand> list);
    // By the request that started it, and by the run whose finish did (that
    // run's own finish waits for it).
    std::map<std::string, std::shared_ptr<ListInHand>> requestsInHand_;
    std::map<std::string, std::shared_ptr<ListInHand>> runListsInHand_;
    // Runs a restart brought back while their pressed button's root script
    // or policy ran: which one, for runButtonActions to go on after it.
    std::map<std::string, KeptRun::StartedAction> actingRuns_;
    // Workflows whose kept OnComplete list is still to be carried out, one
    // entry per list: their status says "presenting", as it does while a
    // run's answer is applied, not yet "completed".
    std::multiset<std::string> listsUnderWay_;
    // Those workflows, once each, for a status row built on the pool.
    std::set<std::string> listsUnderWay() const;
};

} // namespace tallowick
