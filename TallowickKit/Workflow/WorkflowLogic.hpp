#pragma once

// Every rule by which a workflow's state changes: whether it may run now,
// which stage and dialog it presents, what a run's result does to it, when
// it completes or expires, and what the daemon must do afterwards. Pure
// functions: the caller supplies the time and the evaluated conditions and
// saves what comes back; nothing here reads a clock, a file or the machine.

#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Workflow.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "TallowickKit/Workflow/WorkflowState.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// The gate's answer: run now, or skip for a reason.
struct GateDecision {
    std::optional<std::string> skipReason;  // none: run

    static GateDecision run() { return {}; }
    static GateDecision skip(std::string reason) { return GateDecision{std::move(reason)}; }
    bool shouldRun() const { return !skipReason; }

    bool operator==(const GateDecision&) const = default;
};

// Something the daemon does after a state change.
struct WorkflowEffect {
    enum class Kind {
        runActions,       // carry out `actions`: always the workflow's OnComplete list
        checkCompletion,  // evaluate the completion condition and apply the answer
        writeStatus,      // rewrite the status report
    };

    Kind kind = Kind::writeStatus;
    std::vector<Action> actions;  // runActions only

    static WorkflowEffect runActions(std::vector<Action> actions) { return {Kind::runActions, std::move(actions)}; }
    static WorkflowEffect checkCompletion() { return {Kind::checkCompletion, {}}; }
    static WorkflowEffect writeStatus() { return {Kind::writeStatus, {}}; }

    bool operator==(const WorkflowEffect&) const = default;
};

std::size_t hashValue(const WorkflowEffect& effect);

// A new state and the effects the daemon carries out after saving it.
struct StateChange {
    WorkflowState state;
    std::vector<WorkflowEffect> effects;
    bool operator==(const StateChange&) const = default;
};

// The dialog a run presents and the index of its stage.
struct StageDialog {
    Dialog dialog;
    std::int64_t stage = 0;
    bool operator==(const StageDialog&) const = default;
};

struct WorkflowLogic {
    WorkflowLogic() = delete;

    // The longest deferral a result can ask for, one year in minutes; the
    // minutes come from another process and are clamped before any
    // arithmetic.
    static constexpr std::int64_t maxDeferMinutes = 525600;
    // A result without deferMinutes defers for an hour.
    static constexpr std::int64_t defaultDeferMinutes = 60;

    // The stored state when it belongs to the workflow's version, else a
    // fresh one.
    static WorkflowState reconcile(const std::optional<WorkflowState>& stored, const Workflow& workflow);

    // In this order: disabled, already finished, expired, not eligible,
    // already queued or presenting, deferred until later (unless the
    // deferral deadline has passed), the minimum interval between runs
    // (unless ignored).
    static GateDecision gate(const Workflow& workflow, const WorkflowState& state, Date now, bool eligible,
                             bool ignoreInterval);

    // The workflow has a deferral deadline and now is at or after it.
    static bool pastDeadline(const Workflow& workflow, Date now);
    // The workflow has a deferral limit and the state has used it up.
    static bool deferralsExhausted(const Workflow& workflow, const WorkflowState& state);

    // The first stage whose limits are not reached; the last stage once
    // every earlier one has passed or the deadline has. 0 without stages.
    static std::int64_t stageIndex(const Workflow& workflow, const WorkflowState& state, Date now);

    // The current stage's dialog, without buttons that defer once deferring
    // is no longer possible; none when the workflow has no stages or the
    // dialog is not configured.
    static std::optional<StageDialog> dialogForRun(const Workflow& workflow, const WorkflowState& state,
                                                   const Configuration& config, Date now);

    // The state after a run's result, whatever the current status.
    static StateChange apply(const RunResult& result, const Workflow& workflow, const WorkflowState& state,
                             std::int64_t stage, Date now);

    // Completes an unfinished workflow whose completion condition holds (and,
    // when it requires one, after a completing button press).
    static StateChange applyCompletionCheck(bool conditionTrue, const Workflow& workflow, const WorkflowState& state,
                                            Date now);

    // The expired state once the expiry date has come; none otherwise.
    static std::optional<WorkflowState> applyExpiry(const Workflow& workflow, const WorkflowState& state, Date now);

    // Completed with the reason, whatever the status.
    static StateChange forceComplete(const Workflow& workflow, const WorkflowState& state, const std::string& reason,
                                     Date now);
};

}  // namespace tallowick

template <>
struct std::hash<tallowick::WorkflowEffect> {
    std::size_t operator()(const tallowick::WorkflowEffect& effect) const { return tallowick::hashValue(effect); }
};
