// The daemon's share of a pressed button's actions, workflow effects, and
// the lock that keeps device-management policies one at a time.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<std::vector<WorkflowEffect>> Engine::runButtonActions(DialogButton, QueuedRun, RunResult,
                                                                      WorkflowState&, std::optional<Workflow>)
{
    co_return std::vector<WorkflowEffect>{};
}

asio::awaitable<void> Engine::perform(std::vector<WorkflowEffect>, Workflow, std::optional<std::string>,
                                      std::optional<RunResult>)
{
    co_return;
}

asio::awaitable<std::int32_t> Engine::runPolicyLocked(std::string event, std::optional<std::string> runID,
                                                      std::optional<std::string> workflowID)
{
    // Whoever checks first after the flag clears takes it; no queue.
    while (jamfBusy_)
        co_await clock().sleep(2);
    jamfBusy_ = true;
    struct Release {
        bool& busy;
        ~Release() { busy = false; }
    } release{jamfBusy_};
    const std::string jamfBinary = config_->settings.jamfBinaryPath;
    co_return co_await scripts_.jamfPolicy(std::move(event), jamfBinary, std::move(runID), std::move(workflowID));
}

} // namespace tallowick
