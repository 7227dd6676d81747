// Finishing a run: applying its result, saving state, resuming the caller.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<void> Engine::finish(QueuedRun run, RunResult result)
{
    finishingRuns_.insert(run.id);
    struct Done {
        std::set<std::string>& finishing;
        std::string runID;
        ~Done() { finishing.erase(runID); }
    } done{finishingRuns_, run.id};

    // 1.–2. What is kept of the run, and its log line.
    RunResult redacted = result.redacted(&run.dialog);
    std::string line = "Result: " + std::string(rawValue(result.outcome));
    if (result.button)
        line += " button=" + *result.button;
    if (result.deferMinutes)
        line += " defer=" + std::to_string(*result.deferMinutes) + "m";
    log().log(LogLevel::info, LogCategory::engine, line, run.workflowID, run.id);

    // 3. The pressed button, among the buttons the dialog offered.
    std::optional<DialogButton> pressed;
    if (result.button)
        for (const DialogButton& button : run.dialog.effectiveButtons())
            if (!pressed && button.id == *result.button)
                pressed = button;

    // 4.–5. A workflow run applies its result to the workflow; a one-off
    // run (or one whose workflow is gone) only runs the button's actions,
    // on a scratch state that is thrown away.
    std::optional<Workflow> workflow;
    if (run.workflowID) {
        const auto found = config_->workflows.find(*run.workflowID);
        if (found != config_->workflows.end())
            workflow = found->second;
    }
    if (workflow) {
        co_await finishWorkflowRun(run, result, redacted, pressed, *workflow);
    } else if (result.outcome == RunOutcome::button && pressed) {
        WorkflowState scratch(std::string(), 0);
        (void)co_await runButtonActions(*pressed, run, result, scratch, std::nullopt);
    }
    // Whoever asks for a workflow run's result sees only what may be
    // reported; the full result goes only to the owner of a one-off run.
    const RunResult& delivered = run.workflowID ? redacted : result;

    // 6. The status report, for every finished run.
    co_await writeStatusReport();

    // 7. Last, the waiting callers.
    resolveWaiters(run.id, delivered);
}

asio::awaitable<void> Engine::checkCompletion(std::string)
{
    co_return;
}

} // namespace tallowick
