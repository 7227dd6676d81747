#pragma once

// The persistent state of one workflow: where it stands in its life, how
// often it ran and was deferred, when and why it finished, the last result,
// a short history, values recorded by buttons and when each schedule or
// calendar trigger last fired. The daemon keeps one per workflow in the
// state store and changes it through WorkflowLogic.
//
// The coded form has one member per field: required members always, absent
// optional members never (not even as null). Dates are written as Date
// values; the reader takes a number of seconds since 2001 or a text that
// FlexibleDate reads, and fails with "Invalid date <text>" otherwise.

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

enum class WorkflowStatus {
    pending,     // waiting for its next trigger
    queued,      // a run waits in the presentation queue
    presenting,  // a run is being shown by an agent
    deferred,    // the user deferred; deferredUntil says until when
    completed,   // finished successfully
    expired,     // finished because the expiry date passed
    error,       // assigned by nothing; read from a file or message, treated like pending
};

inline constexpr std::array<WorkflowStatus, 7> allWorkflowStatuses = {
    WorkflowStatus::pending,   WorkflowStatus::queued,  WorkflowStatus::presenting, WorkflowStatus::deferred,
    WorkflowStatus::completed, WorkflowStatus::expired, WorkflowStatus::error};

std::string_view rawValue(WorkflowStatus status);
// Exactly a case name, letter case included; anything else is none.
std::optional<WorkflowStatus> workflowStatusFromRawValue(std::string_view text);
// Fails with "Unknown status '<text>'" for any other text.
WorkflowStatus readWorkflowStatus(const Reader& in);

// One entry of a workflow's run history.
struct RunSummary {
    std::string runID;
    std::string dialogID;
    std::int64_t stage = 0;
    RunOutcome outcome = RunOutcome::dismissed;
    std::optional<std::string> button;
    Date at;
    std::optional<std::string> user;

    bool operator==(const RunSummary&) const = default;
};

RunSummary readRunSummary(const Reader& in);
Value writeRunSummary(const RunSummary& summary);

struct WorkflowState {
    static constexpr std::size_t historyLimit = 50;

    std::string workflowID;
    std::int64_t version = 0;
    WorkflowStatus status = WorkflowStatus::pending;
    std::int64_t runs = 0;           // results applied with any outcome but error
    std::int64_t deferralsUsed = 0;
    std::optional<Date> deferredUntil;
    std::optional<Date> lastRunAt;
    std::optional<Date> completedAt;
    std::optional<std::string> completionReason;
    std::optional<Date> buttonSatisfiedAt;  // a completing button waits for the condition
    std::optional<RunResult> lastResult;
    std::vector<RunSummary> history;        // oldest first, at most historyLimit
    std::map<std::string, std::string> custom;  // set-state button values
    std::map<std::string, Date> triggerFires;   // by Scheduling::key
    std::optional<std::string> lastError;

    WorkflowState() = default;
    // A fresh state: pending, nothing counted, nothing recorded.
    WorkflowState(std::string workflowID, std::int64_t version)
        : workflowID(std::move(workflowID)), version(version)
    {
    }

    // Completed or expired.
    bool isFinished() const { return status == WorkflowStatus::completed || status == WorkflowStatus::expired; }

    // Appends and drops the oldest entries beyond historyLimit.
    void appendHistory(RunSummary summary);

    // The value device management reads: "deferred(used/limit)" or
    // "deferred(used)" while deferred, else the status's raw value.
    std::string extensionAttributeValue(std::optional<std::int64_t> maxDeferrals) const;

    bool operator==(const WorkflowState&) const = default;
};

// The whole record or nothing: a missing required member (history, custom
// and triggerFires included), a wrong type or an unknown status or outcome
// fails it.
WorkflowState readWorkflowState(const Reader& in);
Value writeWorkflowState(const WorkflowState& state);

std::size_t hashValue(const RunSummary& summary);
std::size_t hashValue(const WorkflowState& state);

}  // namespace tallowick

template <>
struct std::hash<tallowick::RunSummary> {
    std::size_t operator()(const tallowick::RunSummary& summary) const { return tallowick::hashValue(summary); }
};

template <>
struct std::hash<tallowick::WorkflowState> {
    std::size_t operator()(const tallowick::WorkflowState& state) const { return tallowick::hashValue(state); }
};
