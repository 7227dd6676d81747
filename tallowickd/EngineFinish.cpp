// Finishing a run: applying its result, saving state, resuming the caller.

#include "tallowickd/Engine.hpp"

namespace tallowick {

namespace {

// A user can make runs end as often as it queues dialogs or answers them.
constexpr LogTopic resultTopic{"run result", LineKind::event};

} // namespace

asio::awaitable<void> Engine::finish(QueuedRun run, RunResult result, Resumption resumption,
                                     std::optional<std::uint32_t> answeredBy)
{
    finishingRuns_.insert(run.id);
    struct Done {
        std::set<std::string>& finishing;
        std::string runID;
        ~Done() { finishing.erase(runID); }
    } done{finishingRuns_, run.id};

    // 1. The pressed button, among the buttons the dialog offered. Root
    // scripts or policies it names start only once that they start is on
    // disk, so that a restart never starts them twice: when that cannot be
    // written, the run fails, saying why, and nothing of the button runs.
    std::optional<DialogButton> pressed;
    if (result.button && result.outcome == RunOutcome::button)
        for (const DialogButton& button : run.dialog.effectiveButtons())
            if (!pressed && button.id == *result.button)
                pressed = button;
    if (pressed && actsAsRoot(*pressed)) {
        const RootActions start =
            co_await startingRootActions(run.id, run.workflowID, withoutSecrets(result, run.dialog), resumption);
        if (start != RootActions::start)
            pressed.reset();
        if (start == RootActions::unmarked) {
            std::optional<std::string> user = std::move(result.user);
            result = RunResult::failure(run.id, run.dialog.id, ExitCode::internalError,
                                        "The button's root scripts or policies were not started: the daemon could "
                                        "not note on disk that they start");
            result.workflowID = run.workflowID;
            result.user = std::move(user);
        }
    }

    // 2. What is kept of the run, and its log line.
    RunResult redacted = result.redacted(&run.dialog);
    std::string line = "Result: " + std::string(rawValue(result.outcome));
    if (result.button)
        line += " button=" + cutPeerText(*result.button, longestPeerName);
    if (result.deferMinutes)
        line += " defer=" + std::to_string(*result.deferMinutes) + "m";
    std::optional<std::uint32_t> cause = answeredBy;
    if (const auto owner = runOwners_.find(run.id); !cause && owner != runOwners_.end())
        cause = owner->second;
    if (cause)
        log().logLimited({resultTopic, *cause, {}, clock().now().secondsSinceReference}, LogLevel::info,
                         LogCategory::engine, std::move(line), run.workflowID, run.id);
    else
        log().log(LogLevel::info, LogCategory::engine, std::move(line), run.workflowID, run.id);

    // 3.–4. A workflow run applies its result to the workflow; a one-off
    // run (or one whose workflow is gone) only runs the button's actions,
    // on a scratch state that is thrown away.
    std::optional<Workflow> workflow;
    if (run.workflowID) {
        const auto found = config_->workflows.find(*run.workflowID);
        if (found != config_->workflows.end())
            workflow = found->second;
    }
    if (workflow) {
        co_await finishWorkflowRun(run, result, redacted, pressed, *workflow, resumption);
    } else if (pressed) {
        WorkflowState scratch(std::string(), 0);
        (void)co_await runButtonActions(*pressed, run, result, scratch, std::nullopt);
    }
    // Whoever asks for a workflow run's result sees only what may be
    // reported; the full result goes only to the owner of a one-off run.
    const RunResult& delivered = run.workflowID ? redacted : result;

    // 6. The status report, for every finished run.
    co_await writeStatusReport();

    // 7. Last, the waiting callers.
    resolveWaiters(run.id, delivered, &run.dialog);
}

asio::awaitable<Engine::RootActions> Engine::startingRootActions(std::string runID,
                                                                 std::optional<std::string> workflowID,
                                                                 RunResult kept, Resumption resumption)
{
    // What may have run before the daemon stopped is not run twice: with
    // the one under way known, the button goes on after it
    // (runButtonActions); else none of them runs again.
    if (resumption == Resumption::acting && actingRuns_.contains(runID))
        co_return RootActions::start;
    if (resumption == Resumption::acting) {
        log().log(LogLevel::notice, LogCategory::engine,
                  "The daemon stopped while the button's root scripts or policies ran; they are not run again",
                  workflowID, runID);
        co_return RootActions::startedBefore;
    }
    // Each root script or policy is marked on disk, with its place, just
    // before it starts (runButtonActions): a mark without a place would
    // leave a restart before the first one nothing to go on from. What is
    // found out here is only whether the answer's file can be written at
    // all, by writing it anew as it is; a run whose marks cannot be kept
    // fails whole, saying why, rather than starting some of its actions.
    const std::string failure = co_await keepAnswer(runID, KeptRun::Phase::answered, std::move(kept));
    if (failure.empty())
        co_return RootActions::start;
    log().log(LogLevel::error, LogCategory::engine,
              "The button's root scripts or policies are not started, and the run fails: that they start could "
              "not be kept on disk (" + failure + ")",
              workflowID, runID);
    co_return RootActions::unmarked;
}

asio::awaitable<void> Engine::checkCompletion(std::string workflowID)
{
    const std::shared_ptr<const Configuration> config = config_;
    const auto found = config->workflows.find(workflowID);
    if (found == config->workflows.end())
        co_return;
    co_await checkCompletionOf(found->second);
}

asio::awaitable<void> Engine::checkCompletionOf(Workflow workflow)
{
    if (!workflow.completion.condition)
        co_return;
    const std::string workflowID = workflow.id;
    const std::uint64_t generation = stateGeneration_[workflowID];
    const std::optional<WorkflowState> stored = co_await storedState(workflowID);
    if (!stored || stored->isFinished())
        co_return;

    const bool holds = co_await evaluateOffThread(makeEvaluator(), *workflow.completion.condition);
    StateChange change = WorkflowLogic::applyCompletionCheck(holds, workflow, *stored, clock().now());
    if (change.state == *stored)
        co_return;
    // A finish or an administrator saved meanwhile: what this check read is
    // stale, and the next check looks again.
    if (stateGeneration_[workflowID] != generation || finishing_.contains(workflowID))
        co_return;
    ++stateGeneration_[workflowID];
    std::vector<KeptActions> lists = co_await keepOnCompleteLists(change.effects, workflowID, std::nullopt, std::nullopt);
    co_await saveState(std::move(change.state));
    co_await perform(std::move(change.effects), std::move(workflow), std::move(lists));
    co_await writeStatusReport();
}

} // namespace tallowick
