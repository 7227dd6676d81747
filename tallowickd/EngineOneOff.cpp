// One-off dialogs from the command line, result requests and the callers
// waiting for a run's result.

#include "tallowickd/Engine.hpp"

#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <string_view>

namespace tallowick {

namespace {

DaemonResponse refusal(ExitCode code, std::string message)
{
    return DaemonResponse(DaemonResponse::Error{rawValue(code), std::move(message)});
}

constexpr std::string_view variablePrefix = "TALLOWICK_VAR_";

} // namespace

asio::awaitable<DaemonResponse> Engine::show(ShowRequest request, Caller caller, std::function<void()> whileWaiting)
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

    // 4. The console user's values, then the caller's variables.
    std::optional<std::uint32_t> consoleUID;
    if (console)
        consoleUID = console->uid;
    std::map<std::string, std::string> context = co_await sessionValues(consoleUID);
    TemplateTable table(context.begin(), context.end());
    for (const auto& [name, value] : request.environment)
        if (std::string_view(name).starts_with(variablePrefix))
            table["env." + name.substr(variablePrefix.size())] = value;

    // 5.–8. The run, its owner, the queue. Nothing awaits from here on
    // until the caller is registered as waiting.
    QueuedRun run(randomUUID(), expanding(request.dialog, table), std::nullopt, 0, std::nullopt, clock().now(),
                  std::nullopt, request.wait);
    const std::string runID = run.id;
    const std::string dialogID = run.dialog.id;
    runOwners_[runID] = caller.uid;
    queue_.enqueue(std::move(run));
    log().log(LogLevel::info, LogCategory::engine,
              "Queued CLI dialog '" + dialogID + "' from uid " + std::to_string(caller.uid), std::nullopt, runID);

    if (!request.wait) {
        spawn("Presentation pass", pump());
        co_return DaemonResponse(DaemonResponse::Queued{runID});
    }
    // The waiter is in place before the pass can start.
    // Named first: a converted temporary inside co_await is destroyed twice
    // by this compiler.
    std::function<void()> startPass = [self = shared_from_this(), whileWaiting = std::move(whileWaiting)] {
        if (whileWaiting)
            whileWaiting();
        self->spawn("Presentation pass", self->pump());
    };
    RunResult result = co_await waitForResult(runID, std::move(startPass));
    co_return DaemonResponse(DaemonResponse::Result{std::move(result)});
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
    if (const std::optional<std::string> evicted = finished_.remember(runID, result))
        runOwners_.erase(*evicted);
    const auto found = waiters_.find(runID);
    if (found == waiters_.end())
        return;
    // Taken out first, so each waiter is resumed exactly once.
    std::vector<RunWaiter> waiting = std::move(found->second);
    waiters_.erase(found);
    for (RunWaiter& resume : waiting)
        resume(result);
}

asio::awaitable<RunResult> Engine::waitForResult(std::string runID, std::function<void()> onceWaiting)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(RunResult)>(
        [self = shared_from_this(), runID = std::move(runID), onceWaiting = std::move(onceWaiting)](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            self->waiters_[runID].push_back([shared](RunResult result) { std::move(*shared)(std::move(result)); });
            if (onceWaiting)
                onceWaiting();
        },
        asio::use_awaitable);
}

std::size_t Engine::waiterCount() const
{
    std::size_t count = 0;
    for (const auto& [runID, waiting] : waiters_)
        count += waiting.size();
    return count;
}

} // namespace tallowick
