// Administrative reset and force-complete requests.

#include "tallowickd/Engine.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

namespace tallowick {

namespace {

// The refusal both admin requests give a caller that is not privileged; code 20 is also what
// manualTrigger answers when a user may not trigger a workflow.
DaemonResponse rootRequired()
{
    return DaemonResponse(DaemonResponse::Error{20, "Root required"});
}

} // namespace

void Engine::withdrawQueuedRuns(const std::string& workflowID)
{
    // Taken out and answered without an await in between, so no pump pass
    // can pick one of them meanwhile.
    for (const QueuedRun& run : queue_.removeAllOfWorkflow(workflowID)) {
        // Each withdrawn run answers its waiters as cancelled, with the dismissed exit code and
        // the run's own id, dialog id and workflow.
        RunResult cancelled;
        cancelled.runID = run.id;
        cancelled.dialogID = run.dialog.id;
        cancelled.workflowID = run.workflowID;
        cancelled.outcome = RunOutcome::cancelled;
        cancelled.message = "Cancelled";
        cancelled.exitCode = rawValue(ExitCode::dismissed);
        resolveWaiters(run.id, cancelled);
    }
}

asio::awaitable<DaemonResponse> Engine::reset(std::string workflowID, Caller caller)
{
    // Checked before anything is read or bumped, so a refused request changes no state.
    if (!caller.isPrivileged())
        co_return rootRequired();
    // Held for the whole request, so the workflow table and the iterator into it stay alive even
    // if config_ is replaced while this awaits.
    const std::shared_ptr<const Configuration> config = config_;
    const auto found = config->workflows.find(workflowID);
    // A consideration or a finish under way must not save over this.
    ++stateGeneration_[workflowID];
    if (found == config->workflows.end()) {
        // The state of a workflow no longer configured is cleaned up.
        auto remove = [states = states_, workflowID] { states->deleteState(workflowID); };
        // The deletion runs off the engine thread; the lambda carries its own copy of states_ and
        // the id.
        co_await runBlocking(std::move(remove));
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    withdrawQueuedRuns(workflowID);
    // Queued runs are withdrawn first; then the stored state is replaced by one built from just
    // the id and the workflow's current version.
    co_await saveState(WorkflowState(workflowID, found->second.version));
    log().log(LogLevel::notice, LogCategory::engine, "State reset by uid " + std::to_string(caller.uid), workflowID);
    co_await writeStatusReport();
    co_return DaemonResponse(DaemonResponse::Ok{});
}

asio::awaitable<DaemonResponse> Engine::complete(std::string workflowID, Caller caller,
                                                 std::optional<std::string> requestID)
{
    if (!caller.isPrivileged())
        co_return rootRequired();
    const std::shared_ptr<const Configuration> config = config_;
    const auto found = config->workflows.find(workflowID);
    // Unlike reset, an unknown workflow is refused here with code 30, since there is nothing to
    // complete.
    if (found == config->workflows.end())
        co_return DaemonResponse(DaemonResponse::Error{30, "Unknown workflow '" + workflowID + "'"});
    const Workflow workflow = found->second;
    const WorkflowState stored = WorkflowLogic::reconcile(co_await storedState(workflowID), workflow);
    StateChange change = WorkflowLogic::forceComplete(workflow, stored, "completed by admin", clock().now());
    // Withdrawal and the bump come after the last read of the stored state, so a consideration
    // that awaited meanwhile finds the generation moved and neither queues nor saves over the
    // forced completion.
    withdrawQueuedRuns(workflowID);
    ++stateGeneration_[workflowID];
    std::vector<KeptActions> lists =
        co_await keepOnCompleteLists(change.effects, workflowID, std::nullopt, std::move(requestID));
    co_await saveState(std::move(change.state));
    co_await perform(std::move(change.effects), workflow, std::move(lists));
    co_await writeStatusReport();
    co_return DaemonResponse(DaemonResponse::Ok{});
}

} // namespace tallowick
