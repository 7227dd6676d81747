// The presentation pump and presenting one run on an agent.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<void> Engine::pump()
{
    // Nothing is queued yet.
    co_return;
}

asio::awaitable<void> Engine::present(QueuedRun, Lane, std::shared_ptr<AgentLink>)
{
    co_return;
}

} // namespace tallowick
