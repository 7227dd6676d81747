/*
 * Applies a workflow's rules to a copy of its stored state and returns the new state together with
 * the effects the daemon should carry out. reconcile picks the state to start from, gate decides
 * whether a run may start, and stageIndex and dialogForRun choose what the run presents. apply
 * folds a run's result into the state; a checkCompletion effect from it is answered through
 * applyCompletionCheck. applyExpiry and forceComplete end a workflow outside a run, and every
 * finishing path goes through complete except expiry, which sets its own status and reason.
 */
#include "TallowickKit/Workflow/WorkflowLogic.hpp"

#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/HashCombine.hpp"

#include <algorithm>
#include <limits>

namespace tallowick {

namespace {

// Counters read from files may sit at the top of their range already.
void increment(std::int64_t& counter)
{
    // Saturates instead of overflowing: a counter already at INT64_MAX stays there, so runs and
    // deferralsUsed never wrap to a negative value.
    if (counter < std::numeric_limits<std::int64_t>::max())
        ++counter;
}

// The gate's reason text must not fail for a date beyond what ISO-8601
// texts can hold (a state may come from a hand-edited file).
std::string dateText(Date date)
{
    // iso8601UTC may throw for a date outside its range; the raw seconds then appear in the reason
    // text instead, so gate never throws on such a state.
    try {
        return iso8601UTC(date);
    } catch (const std::exception&) {
        return std::to_string(date.secondsSinceReference);
    }
}

// A single Deferral action marks the whole button as deferring, even when the button has other
// actions too.
bool hasDeferralAction(const DialogButton& button)
{
    return std::any_of(button.actions.begin(), button.actions.end(),
                       [](const Action& action) { return action.as<Action::Deferral>() != nullptr; });
}

// Clears deferredUntil so a finished state holds no pending deferral; runs, history and
// buttonSatisfiedAt are left as they were.
void complete(WorkflowState& state, std::string reason, Date now)
{
    state.status = WorkflowStatus::completed;
    state.completedAt = now;
    state.completionReason = std::move(reason);
    state.deferredUntil.reset();
}

}  // namespace

std::size_t hashValue(const WorkflowEffect& effect)
{
    std::size_t seed = 0;
    // Hashes the same two fields that operator== compares, so equal effects hash equally.
    hashing::add(seed, effect.kind);
    hashing::add(seed, effect.actions);
    return seed;
}

WorkflowState WorkflowLogic::reconcile(const std::optional<WorkflowState>& stored, const Workflow& workflow)
{
    // A stored state of another version is dropped whole, not merged; the fresh state is built
    // from the workflow's id and version alone.
    if (stored && stored->version == workflow.version)
        return *stored;
    return WorkflowState(workflow.id, workflow.version);
}

GateDecision WorkflowLogic::gate(const Workflow& workflow, const WorkflowState& state, Date now, bool eligible,
                                 bool ignoreInterval)
{
    // The checks run in this order and the first match gives the reason, so a completed workflow
    // past its expiry date reports "already completed", not "expired".
    if (!workflow.enabled)
        return GateDecision::skip("disabled");
    if (state.isFinished())
        return GateDecision::skip("already " + std::string(rawValue(state.status)));
    if (workflow.completion.expiresAt && now >= workflow.completion.expiresAt->date)
        return GateDecision::skip("expired");
    if (!eligible)
        return GateDecision::skip("not eligible");
    if (state.status == WorkflowStatus::queued || state.status == WorkflowStatus::presenting)
        return GateDecision::skip("already " + std::string(rawValue(state.status)));
    // Once the deferral deadline has passed, a pending deferral no longer holds the workflow back,
    // even if deferredUntil is later.
    if (state.deferredUntil && now < *state.deferredUntil && !pastDeadline(workflow, now))
        return GateDecision::skip("deferred until " + dateText(*state.deferredUntil));
    if (ignoreInterval || !workflow.minIntervalBetweenRuns)
        return GateDecision::run();
    // Example: with an interval of 3600 seconds and a last run 1800 seconds ago, the run is
    // skipped; a state without lastRunAt always runs.
    if (state.lastRunAt && now.secondsSince(*state.lastRunAt) < workflow.minIntervalBetweenRuns->seconds)
        return GateDecision::skip("MinIntervalBetweenRuns not elapsed");
    return GateDecision::run();
}

bool WorkflowLogic::pastDeadline(const Workflow& workflow, Date now)
{
    return workflow.deferral.deadline && now >= workflow.deferral.deadline->date;
}

bool WorkflowLogic::deferralsExhausted(const Workflow& workflow, const WorkflowState& state)
{
    // Example: MaxDeferrals 3 with 3 deferrals used is exhausted, while without MaxDeferrals
    // deferring never runs out.
    return workflow.deferral.maxDeferrals && state.deferralsUsed >= *workflow.deferral.maxDeferrals;
}

std::int64_t WorkflowLogic::stageIndex(const Workflow& workflow, const WorkflowState& state, Date now)
{
    if (workflow.stages.empty())
        return 0;
    // The last stage is never tested: it is where the walk ends, and reaching the deadline jumps
    // straight to it.
    const auto last = static_cast<std::int64_t>(workflow.stages.size()) - 1;
    if (pastDeadline(workflow, now))
        return last;
    for (std::int64_t index = 0; index < last; ++index) {
        const Stage& stage = workflow.stages[static_cast<std::size_t>(index)];
        // A stage without limits is never left, so any later stage is reached only once the
        // deadline has passed.
        if (!stage.until)
            return index;
        const StageUntil& until = *stage.until;
        // Reaching any one limit passes the stage. Example: with stages A (until 2 deferrals), B
        // (until 5 runs) and C, a state with 2 deferrals used and 3 runs gets index 1, which is B.
        const bool passed = (until.deferralsUsed && state.deferralsUsed >= *until.deferralsUsed) ||
                            (until.runs && state.runs >= *until.runs) || (until.before && now >= until.before->date);
        if (!passed)
            return index;
    }
    return last;
}

std::optional<StageDialog> WorkflowLogic::dialogForRun(const Workflow& workflow, const WorkflowState& state,
                                                       const Configuration& config, Date now)
{
    const std::int64_t index = stageIndex(workflow, state, now);
    // With no stages stageIndex gives 0, which fails this bound, so such a workflow has no dialog.
    if (index < 0 || index >= static_cast<std::int64_t>(workflow.stages.size()))
        return std::nullopt;
    auto found = config.dialogs.find(workflow.stages[static_cast<std::size_t>(index)].dialogID);
    if (found == config.dialogs.end())
        return std::nullopt;
    // Copied so the buttons can be pruned without touching the configuration.
    Dialog dialog = found->second;
    // Once no further deferral is allowed, every button with a Deferral action is removed, so only
    // non-deferring choices are offered.
    if (pastDeadline(workflow, now) || deferralsExhausted(workflow, state))
        std::erase_if(dialog.buttons, hasDeferralAction);
    return StageDialog{std::move(dialog), index};
}

StateChange WorkflowLogic::apply(const RunResult& result, const Workflow& workflow, const WorkflowState& current,
                                 std::int64_t stage, Date now)
{
    WorkflowState state = current;
    // writeStatus always comes first, whatever the outcome.
    std::vector<WorkflowEffect> effects = {WorkflowEffect::writeStatus()};
    state.lastResult = result;
    // Every result, errors included, is recorded in the history together with the stage it was
    // shown at.
    state.appendHistory(RunSummary{result.runID, result.dialogID, stage, result.outcome, result.button, now, result.user});

    // An error does not count as a run: runs, lastRunAt and any deferral stay unchanged, so
    // neither MaxRuns nor the interval moves, and the next gate may try again.
    if (result.outcome == RunOutcome::error) {
        state.status = WorkflowStatus::pending;
        state.lastError = result.message;
        return {std::move(state), std::move(effects)};
    }

    increment(state.runs);
    state.lastRunAt = now;
    state.lastError.reset();

    switch (result.outcome) {
    case RunOutcome::button: {
        state.deferredUntil.reset();
        state.status = WorkflowStatus::pending;
        const std::vector<std::string>& completing = workflow.completion.buttonIDs;
        // Only a listed button completes the workflow; any other button leaves it pending with its
        // deferral cleared.
        if (result.button && std::find(completing.begin(), completing.end(), *result.button) != completing.end()) {
            if (!workflow.completion.requireConditionAfterButton) {
                complete(state, "button '" + *result.button + "'", now);
                if (!workflow.onComplete.empty())
                    effects.push_back(WorkflowEffect::runActions(workflow.onComplete));
                return {std::move(state), std::move(effects)};
            }
            // The press is recorded and the daemon is asked to evaluate the condition;
            // applyCompletionCheck completes the workflow only once buttonSatisfiedAt is set.
            state.buttonSatisfiedAt = now;
            effects.push_back(WorkflowEffect::checkCompletion());
        }
        break;
    }
    case RunOutcome::deferred: {
        // The minutes come from the agent's answer: bounded before use, so
        // that the end of the deferral is always a sane, finite date.
        const std::int64_t minutes =
            std::clamp(result.deferMinutes.value_or(defaultDeferMinutes), std::int64_t{1}, maxDeferMinutes);
        Date end = now.addingSeconds(static_cast<double>(minutes) * 60.0);
        // A deferral never extends past the deadline: with the deadline 20 minutes away, a
        // 60-minute deferral ends at the deadline.
        if (workflow.deferral.deadline && end > workflow.deferral.deadline->date)
            end = workflow.deferral.deadline->date;
        increment(state.deferralsUsed);
        state.deferredUntil = end;
        state.status = WorkflowStatus::deferred;
        break;
    }
    case RunOutcome::timeout:
    case RunOutcome::dismissed:
    case RunOutcome::cancelled:
    case RunOutcome::error:
        state.deferredUntil.reset();
        state.status = WorkflowStatus::pending;
        break;
    }

    // A MaxRuns of 0 means no limit. This check follows every outcome except error, so it can
    // override a fresh deferral or a button press still awaiting its condition: with MaxRuns 3,
    // the third counted run completes the workflow and clears any deferral just set.
    if (workflow.completion.maxRuns > 0 && state.runs >= workflow.completion.maxRuns) {
        complete(state, "MaxRuns reached", now);
        if (!workflow.onComplete.empty())
            effects.push_back(WorkflowEffect::runActions(workflow.onComplete));
    }
    return {std::move(state), std::move(effects)};
}

StateChange WorkflowLogic::applyCompletionCheck(bool conditionTrue, const Workflow& workflow,
                                                const WorkflowState& current, Date now)
{
    // Nothing changes and no effect is requested when the condition is false, the workflow is
    // already finished, it has no completion condition, or a required button press has not
    // happened yet.
    if (!conditionTrue || current.isFinished() || !workflow.completion.condition ||
        (workflow.completion.requireConditionAfterButton && !current.buttonSatisfiedAt))
        return {current, {}};
    WorkflowState state = current;
    complete(state, "condition met", now);
    std::vector<WorkflowEffect> effects;
    // Here the OnComplete actions come before writeStatus, unlike in apply and forceComplete,
    // which put writeStatus first.
    if (!workflow.onComplete.empty())
        effects.push_back(WorkflowEffect::runActions(workflow.onComplete));
    effects.push_back(WorkflowEffect::writeStatus());
    return {std::move(state), std::move(effects)};
}

std::optional<WorkflowState> WorkflowLogic::applyExpiry(const Workflow& workflow, const WorkflowState& current,
                                                        Date now)
{
    // Only a state is returned, with no effects and no OnComplete actions, and complete is not
    // used, so the status becomes expired rather than completed.
    if (current.isFinished() || !workflow.completion.expiresAt || now < workflow.completion.expiresAt->date)
        return std::nullopt;
    WorkflowState state = current;
    state.status = WorkflowStatus::expired;
    state.completedAt = now;
    state.completionReason = "expired";
    return state;
}

StateChange WorkflowLogic::forceComplete(const Workflow& workflow, const WorkflowState& current,
                                         const std::string& reason, Date now)
{
    // Completes even a workflow that is already completed or expired, overwriting its completion
    // time and reason.
    WorkflowState state = current;
    complete(state, reason, now);
    std::vector<WorkflowEffect> effects = {WorkflowEffect::writeStatus()};
    if (!workflow.onComplete.empty())
        effects.push_back(WorkflowEffect::runActions(workflow.onComplete));
    return {std::move(state), std::move(effects)};
}

}  // namespace tallowick
