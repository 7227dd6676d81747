// Finishing a workflow run: the workflow logic, the pressed button's
// actions, the save and the effects.

#include "tallowickd/Engine.hpp"

#include <algorithm>

namespace tallowick {

namespace {

// The tick records when schedule and calendar triggers fired by saving the
// state with nothing else changed; such a save may land while a finish waits
// on a button's script, and must neither be lost nor cost the run its result.
bool sameApartFromTriggerFires(WorkflowState a, WorkflowState b)
{
    a.triggerFires.clear();
    b.triggerFires.clear();
    return a == b;
}

// Whether the state records the run's result.
bool appliedAlready(const WorkflowState& state, const std::string& runID)
{
    if (state.lastResult && state.lastResult->runID == runID)
        return true;
    return std::any_of(state.history.begin(), state.history.end(),
                       [&](const RunSummary& summary) { return summary.runID == runID; });
}

} // namespace

asio::awaitable<void> Engine::finishWorkflowRun(QueuedRun run, RunResult result, RunResult redacted,
                                                std::optional<DialogButton> pressed, Workflow workflow,
                                                Resumption resumption)
{
    const std::string workflowID = workflow.id;
    // Until its result is saved, the workflow counts as presenting: no
    // consideration queues another run of it meanwhile.
    finishing_.insert(workflowID);
    struct Finishing {
        std::multiset<std::string>& set;
        std::string workflowID;
        bool done = false;
        void end()
        {
            if (done)
                return;
            done = true;
            if (const auto found = set.find(workflowID); found != set.end())
                set.erase(found);
        }
        ~Finishing() { end(); }
    } finishing{finishing_, workflowID};

    // a. The state as stored, when it belongs to this version.
    std::uint64_t generation = stateGeneration_[workflowID];
    const WorkflowState before = WorkflowLogic::reconcile(co_await storedState(workflowID), workflow);

    // A finish that a restart of the daemon cut short after its state was
    // saved is not applied twice; what came after the save (the effects,
    // the completion's scripts) may have run, and is not run again.
    if (resumption != Resumption::none && appliedAlready(before, run.id)) {
        log().log(LogLevel::notice, LogCategory::engine,
                  "Result applied before the daemon stopped; its effects are not carried out again", workflowID,
                  run.id);
        co_return;
    }

    // b. What the run does to it, from what may be kept of the result.
    StateChange change = WorkflowLogic::apply(redacted, workflow, before, run.stage, clock().now());

    // c. The pressed button's own actions, when they may start (finish
    // said), see the full result and act on the state the logic produced.
    if (pressed) {
        std::vector<WorkflowEffect> more = co_await runButtonActions(*pressed, run, result, change.state, workflow);
        change.effects.insert(change.effects.end(), more.begin(), more.end());
    }

    // d. Saved, unless another save came first while this one waited: the
    // tick's note of a fired trigger is taken over; anything else (a reset
    // or completion by an administrator, a new workflow version) wins, and
    // this run's result and effects are dropped.
    while (stateGeneration_[workflowID] != generation) {
        generation = stateGeneration_[workflowID];
        const WorkflowState now = WorkflowLogic::reconcile(co_await storedState(workflowID), workflow);
        if (!sameApartFromTriggerFires(now, before)) {
            log().log(LogLevel::notice, LogCategory::engine,
                      "Result not applied: the workflow's state was changed meanwhile", workflowID, run.id);
            co_return;
        }
        change.state.triggerFires = now.triggerFires;
    }
    ++stateGeneration_[workflowID];
    std::vector<KeptActions> lists = co_await keepOnCompleteLists(change.effects, workflowID, run.id, std::nullopt);
    co_await saveState(change.state);
    finishing.end();

    // e. The effects.
    co_await perform(std::move(change.effects), std::move(workflow), std::move(lists));
}

} // namespace tallowick
