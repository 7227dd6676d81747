// One-off dialogs from the command line, result requests and the callers
// waiting for a run's result.

#include "tallowickd/Engine.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace tallowick {

asio::awaitable<DaemonResponse> Engine::show(ShowRequest, Caller)
{
    co_return DaemonResponse(DaemonResponse::Error{1, "Not supported by this daemon yet: show"});
}

asio::awaitable<DaemonResponse> Engine::result(std::string, Caller)
{
    co_return DaemonResponse(DaemonResponse::Error{1, "Not supported by this daemon yet: result"});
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

asio::awaitable<RunResult> Engine::waitForResult(std::string runID)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(RunResult)>(
        [self = shared_from_this(), runID = std::move(runID)](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            self->waiters_[runID].push_back([shared](RunResult result) { std::move(*shared)(std::move(result)); });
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
