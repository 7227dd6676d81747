// One-off dialogs from the command line, result requests and the callers
// waiting for a run's result.

#include "tallowickd/Engine.hpp"
#include "tallowickd/HeapMeter.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>

namespace tallowick {

namespace {

DaemonResponse refusal(ExitCode code, std::string message)
{
    return DaemonResponse(DaemonResponse::Error{rawValue(code), std::move(message)});
}

constexpr std::string_view variablePrefix = "TALLOWICK_VAR_";

// A dialog with its placeholders filled in, and what it holds; or why there
// is none.
struct Expansion {
    std::optional<Dialog> dialog;
    std::size_t bytes = 0;
    std::string failure;
};

} // namespace

namespace {

// Steps 1 and 2 of a show: who may use which actions, and that every named
// script exists. Made apart so that the list of every button's actions is
// gone before the caller waits for the run's result.
std::optional<DaemonResponse> actionRefusal(const Dialog& dialog, const Configuration& config, bool privileged)
{
    const std::vector<Action> actions = dialog.allActions();
    // 1. Scripts and policies are root's.
    if (!privileged) {
        for (const Action& action : actions)
            if (action.as<Action::RunScript>() || action.as<Action::JamfPolicy>())
                return refusal(ExitCode::notPermitted, "Only root may use " + actionText(action) + " in CLI dialogs");
    }
    // 2. Every named script must exist.
    for (const Action& action : actions)
        if (const auto* script = action.as<Action::RunScript>(); script && !config.scripts.count(script->id))
            return refusal(ExitCode::invalidConfig, "Unknown ScriptID '" + script->id + "'");
    return std::nullopt;
}

} // namespace

asio::awaitable<DaemonResponse> Engine::show(ShowRequest request, Caller caller, ShowContext context)
{
    const bool privileged = caller.isPrivileged();
    // What the waiting coroutine keeps is the request's own values and what
    // it is charged for: no configuration (a reload may replace it while
    // the caller waits) and no copy of the dialog's actions.
    if (std::optional<DaemonResponse> refused = actionRefusal(request.dialog, *config_, privileged))
        co_return std::move(*refused);
    // A caller may name its run (so that it can ask for it again should
    // the daemon restart while it waits), with a new identifier of the
    // daemon's own form.
    if (request.runID && !isRunIdentifier(*request.runID))
        co_return refusal(ExitCode::invalidConfig, "Invalid run ID '" + cutPeerText(*request.runID) +
                                                       "': a run ID is a UUID in upper-case text");
    if (request.runID && knowsRun(*request.runID))
        co_return refusal(ExitCode::invalidConfig, "Run ID '" + *request.runID + "' is already in use");

    // 3. Somebody must be at the console, except for the login window.
    const bool atLoginWindow = request.dialog.style == DialogStyle::loginwindow;
    const std::optional<ConsoleUser> console = co_await consoleUser();
    if (!atLoginWindow && !console)
        co_return refusal(ExitCode::noConsoleUser, "No user is logged in");
    // Another user's screen, or the login window, is root's: the answer of a
    // dialog (secure fields included) goes to whoever asked for it.
    if (!privileged && atLoginWindow)
        co_return refusal(ExitCode::notPermitted, "Only root may show dialogs at the login window");
    if (!privileged && console && console->uid != caller.uid)
        co_return refusal(ExitCode::notPermitted, "Only root may show dialogs on another user's screen");
    // A user's dialogs waiting to be shown are bounded in number (and, by
    // their charges, in size).
    const PeerLimits* limits = context.charge ? context.charge->limits() : nullptr;
    if (limits && liveRunsOf(caller.uid) >= limits->queuedRunsPerUser)
        co_return refusal(ExitCode::notPermitted, "uid " + std::to_string(caller.uid) + " has " +
                                                      std::to_string(limits->queuedRunsPerUser) +
                                                      " dialogs waiting to be shown, as many as it may");

    // 4. The console user's values, then the caller's variables.
    std::optional<std::uint32_t> consoleUID;
    if (console)
        consoleUID = console->uid;
    std::map<std::string, std::string> context_ = co_await sessionValues(consoleUID);
    TemplateTable table(context_.begin(), context_.end());
    for (const auto& [name, value] : request.environment)
        if (std::string_view(name).starts_with(variablePrefix))
            table["env." + name.substr(variablePrefix.size())] = value;
    std::map<std::string, std::string>().swap(request.environment);

    // 5. The dialog, expanded off the engine thread; a user's within what it
    // has free now, measured: its size is what the run is charged while it
    // exists.
    const std::size_t room = context.charge ? context.charge->growBy(limits->bytesPerUser)
                                            : std::numeric_limits<std::size_t>::max() / 4;
    auto expand = [dialog = std::move(request.dialog), table = std::move(table), room]() mutable {
        Expansion made;
        std::exception_ptr failure;
        bool reached = false;
        {
            // Only the expansion runs under the bound: what is said of a
            // failure is made once it has been lifted.
            HeapMeter::Limit limit(room);
            try {
                made.dialog = expanding(dialog, table, TemplateBounds{});
                made.bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, limit.held()));
            } catch (...) {
                failure = std::current_exception();
                reached = limit.reached();
            }
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                made.failure = reached ? "Expanding the dialog's placeholders takes more of the daemon's memory than "
                                         "its user has free (" +
                                             std::to_string(room / 1024) + " KiB)"
                                       : std::string(error.what());
            }
        }
        // The dialog as it came is freed here, not on the engine thread.
        { const Dialog gone = std::move(dialog); }
        return made;
    };
    Expansion expansion = co_await runBlocking(std::move(expand));
    if (!expansion.dialog) {
        if (context.charge)
            context.charge->resize(context.charge->bytes() - std::min(context.charge->bytes(), room));
        co_return refusal(ExitCode::invalidConfig, expansion.failure);
    }

    // 6.–8. The run, its owner, the queue. Its identifier is the one the
    // caller asked for, unless some run has that one by now.
    const std::string runID = request.runID.value_or(randomUUID());
    if (knowsRun(runID)) {
        if (context.charge)
            context.charge->resize(context.charge->bytes() - std::min(context.charge->bytes(), room));
        co_return refusal(ExitCode::invalidConfig, "Run ID '" + runID + "' is already in use");
    }
    // A user's dialog is addressed to that user: it is shown on no other
    // user's screen (root's go to whoever is at the console).
    std::optional<std::uint32_t> addressee;
    if (!privileged)
        addressee = caller.uid;
    QueuedRun run(runID, std::move(*expansion.dialog), std::nullopt, 0, std::nullopt, clock().now(), addressee,
                  request.wait);
    const std::string dialogID = run.dialog.id;
    runOwners_[runID] = caller.uid;
    // Kept on disk before anybody hears of it, so that a restart of the
    // daemon finds it: written in the order of the run's later changes,
    // and (a user's) encoded within what the user had set apart.
    auto encode = [run = std::move(run), owner = caller.uid, boot = bootSession_,
                   room = room - std::min(room, expansion.bytes)]() mutable {
        std::optional<std::string> bytes;
        {
            // Only the encoding runs under the bound: what hands the run
            // and its bytes back may allocate too, and a refusal there
            // would escape the catch and end the daemon.
            HeapMeter::Limit limit(room);
            try {
                bytes = encodeKeptRun(run, owner, boot);
            } catch (const std::exception&) {
            }
        }
        return std::pair(std::move(run), std::move(bytes));
    };
    std::pair<QueuedRun, std::optional<std::string>> encoded = co_await runBlocking(std::move(encode));
    run = std::move(encoded.first);
    std::string kept = "it takes more of the daemon's memory than its user has free";
    if (encoded.second)
        kept = co_await runs_->write(runID, std::move(*encoded.second));
    if (!kept.empty())
        log().log(LogLevel::error, LogCategory::engine, "Run not kept across restarts: " + kept, std::nullopt, runID);
    if (context.charge) {
        // The run's dialog is charged to it from now on; the request keeps
        // what waiting for its reply holds.
        holdings_.insert_or_assign(runID, context.charge->split(expansion.bytes + runID.size()));
        context.charge->resize(std::min(context.charge->bytes(), limits->bytesPerRequest + limits->replyAllowance));
    }
    // Nothing awaits from here on until the caller is registered as
    // waiting (awaitResult), so the run cannot end before that.
    queue_.enqueue(std::move(run));
    if (!context.mayLog || context.mayLog())
        log().log(LogLevel::info, LogCategory::engine,
                  "Queued CLI dialog '" + cutPeerText(dialogID, longestPeerName) + "' from uid " +
                      std::to_string(caller.uid),
                  std::nullopt, runID);

    if (!request.wait) {
        spawn("Presentation pass", pump());
        co_return DaemonResponse(DaemonResponse::Queued{runID});
    }
    co_return co_await awaitResult(runID, std::move(context));
}

asio::awaitable<DaemonResponse> Engine::awaitResult(std::string runID, ShowContext context)
{
    // The waiter is in place before the pass can start.
    // Named first: a converted temporary inside co_await is destroyed twice
    // by this compiler.
    std::function<void()> startPass = [self = shared_from_this(), whileWaiting = std::move(context.whileWaiting)] {
        if (whileWaiting)
            whileWaiting();
        self->spawn("Presentation pass", self->pump());
    };
    RunResult result = co_await waitForResult(runID, std::move(startPass), context.waiterKey);
    co_return DaemonResponse(DaemonResponse::Result{std::move(result)});
}

bool Engine::knowsRun(const std::string& runID) const
{
    if (runOwners_.count(runID) || finishingRuns_.count(runID) || keptResult(runID) || evictions_.count(runID))
        return true;
    for (const auto& [lane, presented] : presenting_)
        if (presented.id == runID)
            return true;
    const std::vector<QueuedRun>& queued = queue_.items();
    return std::any_of(queued.begin(), queued.end(), [&](const QueuedRun& run) { return run.id == runID; });
}

std::size_t Engine::liveRunsOf(std::uint32_t uid) const
{
    std::size_t live = 0;
    for (const auto& [runID, owner] : runOwners_)
        if (owner == uid && !keptResult(runID))
            ++live;
    return live;
}

const RunResult* Engine::keptResult(const std::string& runID) const
{
    if (const RunResult* kept = finished_.find(runID))
        return kept;
    return usersResults_.find(runID);
}

const std::string* Engine::evictionOf(const std::string& runID, std::uint32_t* owner) const
{
    const auto found = evictions_.find(runID);
    if (found == evictions_.end())
        return nullptr;
    *owner = found->second.owner;
    return &found->second.why;
}

asio::awaitable<DaemonResponse> Engine::result(std::string runID, Caller caller, bool wait, ShowContext context)
{
    // A trigger or completion whose caller lost the daemon while its
    // OnComplete list ran: the list a restart brought back, waited for.
    if (const auto request = requestsInHand_.find(runID); request != requestsInHand_.end()) {
        const std::shared_ptr<ListInHand> list = request->second;
        if (!list->done && !wait)
            co_return DaemonResponse(DaemonResponse::Queued{runID});
        co_await ended(list);
        if (list->failure)
            co_return refusal(ExitCode::internalError, *list->failure);
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    std::uint32_t evictedOwner = 0;
    const std::string* evicted = evictionOf(runID, &evictedOwner);
    const auto owner = runOwners_.find(runID);
    if (owner != runOwners_.end() && owner->second != caller.uid && !caller.isPrivileged())
        co_return refusal(ExitCode::notPermitted, "Not your run");
    if (evicted && evictedOwner != 0 && evictedOwner != caller.uid && !caller.isPrivileged())
        co_return refusal(ExitCode::notPermitted, "Not your run");
    if (const RunResult* stored = keptResult(runID))
        co_return DaemonResponse(DaemonResponse::Result{*stored});
    bool waiting = finishingRuns_.count(runID) > 0;
    for (const QueuedRun& queued : queue_.items())
        waiting = waiting || queued.id == runID;
    for (const auto& [lane, presented] : presenting_)
        waiting = waiting || presented.id == runID;
    if (waiting && !wait)
        co_return DaemonResponse(DaemonResponse::Queued{runID});
    // Waiting for a run's end again (its caller lost the daemon while it
    // waited) is its owner's alone, whoever else may read its result.
    if (waiting && (owner == runOwners_.end() || owner->second != caller.uid))
        co_return refusal(ExitCode::notPermitted, "Not your run");
    if (waiting)
        co_return co_await awaitResult(std::move(runID), std::move(context));
    // A result that was kept and left says why; only a run never seen (or
    // long gone) is unknown.
    if (evicted)
        co_return refusal(ExitCode::invalidConfig, "The result of run '" + runID + "' is no longer kept: " + *evicted);
    co_return refusal(ExitCode::invalidConfig, "Unknown run '" + runID + "'");
}

void Engine::resolveWaiters(const std::string& runID, const RunResult& result, const Dialog* dialog)
{
    keepResult(runID, result);
    const auto found = waiters_.find(runID);
    // Its result is kept: a restart has nothing more to do with it, but
    // tell its callers what it was.
    if (found == waiters_.end()) {
        runs_->forget(runID);
        return;
    }
    unreadResults_[runID] = found->second.size();
    runs_->finished(runID, dialog ? withoutSecrets(result, *dialog) : result);
    // Taken out first, so each waiter is resumed exactly once.
    std::vector<Waiting> waiting = std::move(found->second);
    waiters_.erase(found);
    for (Waiting& each : waiting)
        each.resume(result);
}

void Engine::keepResult(const std::string& runID, const RunResult& result)
{
    const auto held = holdings_.find(runID);
    // Root's and workflows' results (a run of root's answered on a user's
    // screen included) are root's: the last 200 of them, charged to nobody.
    if (held == holdings_.end()) {
        if (const std::optional<std::string> evicted = finished_.remember(runID, result))
            forgetRun(*evicted, "root's and workflows' last " + std::to_string(finished_.capacity) +
                                    " results are kept");
        return;
    }
    // A user's own: its run's charge now holds its result, measured as it
    // is stored. It must: once a person has answered, the answer is kept
    // whatever the user holds beside it.
    const std::int64_t before = HeapMeter::threadBytes();
    usersResults_.remember(runID, result);
    const std::size_t bytes =
        static_cast<std::size_t>(std::max<std::int64_t>(0, HeapMeter::threadBytes() - before)) + runID.size();
    Ledger::Charge& holding = held->second;
    if (!holding.resize(bytes))
        holding.force(bytes);
    // A user's kept results are bounded: its oldest leave first, never the
    // newest, and never another's.
    const PeerLimits* limits = holding.limits();
    const std::uint32_t uid = holding.uid();
    if (!limits)
        return;
    std::vector<std::string> kept;
    std::size_t keptBytes = 0;
    for (const std::string& each : usersResults_.order)
        if (const auto found = holdings_.find(each); found != holdings_.end() && found->second.uid() == uid &&
                                                    std::find(kept.begin(), kept.end(), each) == kept.end()) {
            kept.push_back(each);
            keptBytes += found->second.bytes();
        }
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        const bool tooMany = kept.size() - i > limits->keptResultsPerUser;
        const bool tooLarge = keptBytes - bytes > limits->keptResultBytesPerUser;
        if (!tooMany && !tooLarge)
            break;
        keptBytes -= holdings_.at(kept[i]).bytes();
        usersResults_.forget(kept[i]);
        forgetRun(kept[i], tooMany ? "uid " + std::to_string(uid) + " keeps its last " +
                                         std::to_string(limits->keptResultsPerUser) + " results"
                                   : "uid " + std::to_string(uid) + " keeps at most " +
                                         std::to_string(limits->keptResultBytesPerUser / (1024 * 1024)) +
                                         " MiB of results beside its newest");
    }
}

std::shared_ptr<void> Engine::resultReceipt(const std::string& runID)
{
    if (!unreadResults_.count(runID))
        return nullptr;
    struct Receipt {
        std::function<void()> read;
        ~Receipt() { read(); }
    };
    return std::make_shared<Receipt>(Receipt{[weak = weak_from_this(), runID] {
        const auto self = weak.lock();
        if (!self)
            return;
        asio::post(self->executor(), [self, runID] {
            const auto unread = self->unreadResults_.find(runID);
            if (unread == self->unreadResults_.end() || --unread->second > 0)
                return;
            self->unreadResults_.erase(unread);
            self->runs_->forget(runID);
        });
    }});
}

void Engine::finishWrites(double seconds)
{
    if (const std::size_t left = runs_->finishPending(seconds) + actionLists_->finishPending(seconds))
        log().log(LogLevel::error, LogCategory::engine,
                  std::to_string(left) + " changes of the runs kept across restarts were not written in time");
}

void Engine::forgetRun(const std::string& runID, std::string why)
{
    // Its result left: a caller that has not read it finds why instead.
    if (unreadResults_.erase(runID))
        runs_->forget(runID);
    // Why it left is noted, for as many runs as are kept on its side: the
    // note of a user's run is charged to that user in place of its result.
    std::uint32_t owner = 0;
    Eviction note;
    if (const auto held = holdings_.find(runID); held != holdings_.end()) {
        owner = held->second.uid();
        note.charge = held->second.split(runID.size() + why.size() + 2 * sizeof(Eviction));
    }
    note.owner = owner;
    note.why = std::move(why);
    runOwners_.erase(runID);
    holdings_.erase(runID);
    std::deque<std::string>& order = evictionOrder_[owner];
    if (evictions_.insert_or_assign(runID, std::move(note)).second)
        order.push_back(runID);
    const std::size_t noted = owner == 0 ? finished_.capacity
                              : evictions_.at(runID).charge.limits()
                                  ? evictions_.at(runID).charge.limits()->keptResultsPerUser
                                  : 0;
    while (order.size() > noted) {
        evictions_.erase(order.front());
        order.pop_front();
    }
    if (order.empty())
        evictionOrder_.erase(owner);
}

asio::awaitable<RunResult> Engine::waitForResult(std::string runID, std::function<void()> onceWaiting,
                                                 std::uint64_t waiterKey)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(RunResult)>(
        [self = shared_from_this(), runID = std::move(runID), onceWaiting = std::move(onceWaiting),
         waiterKey](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            self->waiters_[runID].push_back(
                Waiting{waiterKey, [shared](RunResult result) { std::move(*shared)(std::move(result)); }});
            if (onceWaiting)
                onceWaiting();
        },
        asio::use_awaitable);
}

void Engine::withdrawWaiters(std::uint64_t waiterKey)
{
    if (waiterKey == 0)
        return;
    std::vector<std::pair<std::string, RunWaiter>> withdrawn;
    for (auto entry = waiters_.begin(); entry != waiters_.end();) {
        std::vector<Waiting>& waiting = entry->second;
        for (auto each = waiting.begin(); each != waiting.end();) {
            if (each->key == waiterKey) {
                withdrawn.emplace_back(entry->first, std::move(each->resume));
                each = waiting.erase(each);
            } else {
                ++each;
            }
        }
        entry = waiting.empty() ? waiters_.erase(entry) : std::next(entry);
    }
    // Resumed with nothing to say: their callers have gone.
    for (auto& [runID, resume] : withdrawn) {
        RunResult gone = RunResult::failure(runID, "", ExitCode::dismissed, "The caller has gone");
        gone.outcome = RunOutcome::cancelled;
        resume(std::move(gone));
    }
}

std::size_t Engine::waiterCount() const
{
    std::size_t count = 0;
    for (const auto& [runID, waiting] : waiters_)
        count += waiting.size();
    return count;
}

} // namespace tallowick
