// One-off dialogs from the command line, result requests and the callers
// waiting for a run's result.

#include "tallowickd/Engine.hpp"
#include "tallowickd/HeapMeter.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <asio/async_result.hpp>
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

asio::awaitable<DaemonResponse> Engine::show(ShowRequest request, Caller caller, ShowContext context)
{
    const bool privileged = caller.isPrivileged();
    const std::shared_ptr<const Configuration> config = config_;
    const std::vector<Action> actions = request.dialog.allActions();

    // 1. Scripts and policies are root's.
    if (!privileged) {
        for (const Action& action : actions)
            if (action.as<Action::RunScript>() || action.as<Action::JamfPolicy>())
                co_return refusal(ExitCode::notPermitted, "Only root may use " + actionText(action) + " in CLI dialogs");
    }
    // 2. Every named script must exist.
    for (const Action& action : actions)
        if (const auto* script = action.as<Action::RunScript>(); script && !config->scripts.count(script->id))
            co_return refusal(ExitCode::invalidConfig, "Unknown ScriptID '" + script->id + "'");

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

    // 6.–8. The run, its owner, the queue. Nothing awaits from here on
    // until the caller is registered as waiting.
    QueuedRun run(randomUUID(), std::move(*expansion.dialog), std::nullopt, 0, std::nullopt, clock().now(),
                  std::nullopt, request.wait);
    const std::string runID = run.id;
    const std::string dialogID = run.dialog.id;
    runOwners_[runID] = caller.uid;
    if (context.charge) {
        // The run's dialog is charged to it from now on; the request keeps
        // what waiting for its reply holds.
        Ledger::Charge holding = context.charge->split(expansion.bytes + runID.size());
        holding.setLasting();
        holdings_.insert_or_assign(runID, std::move(holding));
        context.charge->resize(std::min(context.charge->bytes(), limits->bytesPerRequest + limits->replyAllowance));
    }
    queue_.enqueue(std::move(run));
    if (!context.mayLog || context.mayLog())
        log().log(LogLevel::info, LogCategory::engine,
                  "Queued CLI dialog '" + dialogID + "' from uid " + std::to_string(caller.uid), std::nullopt, runID);

    if (!request.wait) {
        spawn("Presentation pass", pump());
        co_return DaemonResponse(DaemonResponse::Queued{runID});
    }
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

std::size_t Engine::liveRunsOf(std::uint32_t uid) const
{
    std::size_t live = 0;
    for (const auto& [runID, owner] : runOwners_)
        if (owner == uid && !finished_.find(runID))
            ++live;
    return live;
}

asio::awaitable<DaemonResponse> Engine::result(std::string runID, Caller caller)
{
    if (const auto owner = runOwners_.find(runID);
        owner != runOwners_.end() && owner->second != caller.uid && !caller.isPrivileged())
        co_return refusal(ExitCode::notPermitted, "Not your run");
    if (const RunResult* stored = finished_.find(runID))
        co_return DaemonResponse(DaemonResponse::Result{*stored});
    bool waiting = finishingRuns_.count(runID) > 0;
    for (const QueuedRun& queued : queue_.items())
        waiting = waiting || queued.id == runID;
    for (const auto& [lane, presented] : presenting_)
        waiting = waiting || presented.id == runID;
    if (waiting)
        co_return DaemonResponse(DaemonResponse::Queued{runID});
    co_return refusal(ExitCode::invalidConfig, "Unknown run '" + runID + "'");
}

void Engine::resolveWaiters(const std::string& runID, const RunResult& result)
{
    keepResult(runID, result);
    const auto found = waiters_.find(runID);
    if (found == waiters_.end())
        return;
    // Taken out first, so each waiter is resumed exactly once.
    std::vector<Waiting> waiting = std::move(found->second);
    waiters_.erase(found);
    for (Waiting& each : waiting)
        each.resume(result);
}

void Engine::keepResult(const std::string& runID, const RunResult& result)
{
    if (const std::optional<std::string> evicted = finished_.remember(runID, result))
        forgetRun(*evicted);
    const auto held = holdings_.find(runID);
    if (held == holdings_.end())
        return;
    // The run's charge now holds its result, and must: once a person has
    // answered, the answer is kept whatever the user holds beside it.
    Ledger::Charge& holding = held->second;
    const std::size_t bytes = HeapMeter::heldBy(result) + runID.size();
    if (!holding.resize(bytes, nullptr, Ledger::Turn::finishing))
        holding.force(bytes);
    // A user's kept results are bounded: its oldest leave first, never the
    // newest.
    const PeerLimits* limits = holding.limits();
    const std::uint32_t uid = holding.uid();
    if (!limits)
        return;
    std::vector<std::string> kept;
    std::size_t keptBytes = 0;
    for (const std::string& each : finished_.order)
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
        finished_.forget(kept[i]);
        forgetRun(kept[i]);
    }
}

void Engine::forgetRun(const std::string& runID)
{
    runOwners_.erase(runID);
    holdings_.erase(runID);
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
