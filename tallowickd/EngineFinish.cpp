// Finishing a run: applying its result, saving state, resuming the caller.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<void> Engine::finish(QueuedRun run, RunResult result)
{
    resolveWaiters(run.id, result);
    co_return;
}

asio::awaitable<void> Engine::checkCompletion(std::string)
{
    co_return;
}

} // namespace tallowick
