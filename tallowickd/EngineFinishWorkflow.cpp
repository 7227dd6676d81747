// Finishing a workflow run: the workflow logic, the pressed button's
// actions, the save and the effects.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<void> Engine::finishWorkflowRun(QueuedRun run, RunResult result, RunResult,
                                                std::optional<DialogButton> pressed, Workflow)
{
    // Until workflow runs apply their results here, a workflow run's button
    // still carries out its daemon-side actions, on a state nobody keeps.
    if (result.outcome == RunOutcome::button && pressed) {
        WorkflowState scratch(run.workflowID.value_or(std::string()), 0);
        (void)co_await runButtonActions(*pressed, run, result, scratch, std::nullopt);
    }
}

} // namespace tallowick
