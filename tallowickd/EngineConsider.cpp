// Trigger firing, manual triggers and the consideration of a workflow.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<void> Engine::fire(TriggerKind, TriggerMatch)
{
    // Workflows are not yet considered; firing changes nothing.
    co_return;
}

asio::awaitable<DaemonResponse> Engine::manualTrigger(std::string, Caller)
{
    co_return DaemonResponse(DaemonResponse::Error{1, "Not supported by this daemon yet: trigger"});
}

asio::awaitable<void> Engine::consider(std::string, std::string, bool)
{
    co_return;
}

} // namespace tallowick
