#include "TallowickKit/Workflow/WorkflowState.hpp"

#include "TallowickKit/Workflow/Hashing.hpp"
#include "TallowickKit/Workflow/RecordDate.hpp"

#include <utility>

namespace tallowick {

namespace {

std::map<std::string, std::string> readTextMap(const Reader& in)
{
    KeyedReader map = in.keyed();
    std::map<std::string, std::string> out;
    for (const auto& entry : map.map())
        out[entry.key] = map.at(entry.key).readString();
    return out;
}

std::map<std::string, Date> readDateMap(const Reader& in)
{
    KeyedReader map = in.keyed();
    std::map<std::string, Date> out;
    for (const auto& entry : map.map())
        out[entry.key] = readRecordDate(map.at(entry.key));
    return out;
}

template <class T>
Value writeMap(const std::map<std::string, T>& values)
{
    ValueMap out;
    for (const auto& [key, value] : values)
        out.appendNew(key, Value(value));
    return Value(std::move(out));
}

}  // namespace

std::string_view rawValue(WorkflowStatus status)
{
    switch (status) {
    case WorkflowStatus::pending: return "pending";
    case WorkflowStatus::queued: return "queued";
    case WorkflowStatus::presenting: return "presenting";
    case WorkflowStatus::deferred: return "deferred";
    case WorkflowStatus::completed: return "completed";
    case WorkflowStatus::expired: return "expired";
    case WorkflowStatus::error: return "error";
    }
    return "error";
}

std::optional<WorkflowStatus> workflowStatusFromRawValue(std::string_view text)
{
    for (WorkflowStatus status : allWorkflowStatuses) {
        if (rawValue(status) == text)
            return status;
    }
    return std::nullopt;
}

WorkflowStatus readWorkflowStatus(const Reader& in)
{
    std::string text = in.readString();
    if (std::optional<WorkflowStatus> status = workflowStatusFromRawValue(text))
        return *status;
    in.fail("Unknown status '" + text + "'");
}

RunSummary readRunSummary(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    RunSummary summary;
    summary.runID = in.string("runID");
    summary.dialogID = in.string("dialogID");
    summary.stage = in.integer("stage");
    summary.outcome = in.read("outcome", readRunOutcome);
    summary.button = in.stringIfPresent("button");
    summary.at = in.read("at", readRecordDate);
    summary.user = in.stringIfPresent("user");
    return summary;
}

Value writeRunSummary(const RunSummary& summary)
{
    KeyedWriter out;
    out.set("runID", summary.runID);
    out.set("dialogID", summary.dialogID);
    out.set("stage", Value(summary.stage));
    out.set("outcome", Value(rawValue(summary.outcome)));
    out.setIfPresent("button", summary.button);
    out.set("at", Value(summary.at));
    out.setIfPresent("user", summary.user);
    return std::move(out).done();
}

void WorkflowState::appendHistory(RunSummary summary)
{
    history.push_back(std::move(summary));
    if (history.size() > historyLimit)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(historyLimit));
}

std::string WorkflowState::extensionAttributeValue(std::optional<std::int64_t> maxDeferrals) const
{
    if (status != WorkflowStatus::deferred)
        return std::string(rawValue(status));
    std::string text = "deferred(" + std::to_string(deferralsUsed);
    if (maxDeferrals)
        text += "/" + std::to_string(*maxDeferrals);
    return text + ")";
}

WorkflowState readWorkflowState(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    WorkflowState state;
    state.workflowID = in.string("workflowID");
    state.version = in.integer("version");
    state.status = in.read("status", readWorkflowStatus);
    state.runs = in.integer("runs");
    state.deferralsUsed = in.integer("deferralsUsed");
    state.deferredUntil = in.readIfPresent("deferredUntil", readRecordDate);
    state.lastRunAt = in.readIfPresent("lastRunAt", readRecordDate);
    state.completedAt = in.readIfPresent("completedAt", readRecordDate);
    state.completionReason = in.stringIfPresent("completionReason");
    state.buttonSatisfiedAt = in.readIfPresent("buttonSatisfiedAt", readRecordDate);
    state.lastResult = in.readIfPresent("lastResult", readRunResult);
    state.history = in.list("history", readRunSummary);
    state.custom = in.read("custom", readTextMap);
    state.triggerFires = in.read("triggerFires", readDateMap);
    state.lastError = in.stringIfPresent("lastError");
    return state;
}

Value writeWorkflowState(const WorkflowState& state)
{
    KeyedWriter out;
    out.set("workflowID", state.workflowID);
    out.set("version", Value(state.version));
    out.set("status", Value(rawValue(state.status)));
    out.set("runs", Value(state.runs));
    out.set("deferralsUsed", Value(state.deferralsUsed));
    out.setIfPresent("deferredUntil", state.deferredUntil);
    out.setIfPresent("lastRunAt", state.lastRunAt);
    out.setIfPresent("completedAt", state.completedAt);
    out.setIfPresent("completionReason", state.completionReason);
    out.setIfPresent("buttonSatisfiedAt", state.buttonSatisfiedAt);
    out.setIfPresent("lastResult", state.lastResult, writeRunResult);
    out.set("history", writeList(state.history, writeRunSummary));
    out.set("custom", writeMap(state.custom));
    out.set("triggerFires", writeMap(state.triggerFires));
    out.setIfPresent("lastError", state.lastError);
    return std::move(out).done();
}

std::size_t hashValue(const RunSummary& summary)
{
    std::size_t seed = 0;
    hashing::combine(seed, hashing::of(summary.runID));
    hashing::combine(seed, hashing::of(summary.dialogID));
    hashing::combine(seed, hashing::of(summary.stage));
    hashing::combine(seed, hashing::of(summary.outcome));
    hashing::combine(seed, summary.button);
    hashing::combine(seed, hashing::of(summary.at));
    hashing::combine(seed, summary.user);
    return seed;
}

std::size_t hashValue(const WorkflowState& state)
{
    std::size_t seed = 0;
    hashing::combine(seed, hashing::of(state.workflowID));
    hashing::combine(seed, hashing::of(state.version));
    hashing::combine(seed, hashing::of(state.status));
    hashing::combine(seed, hashing::of(state.runs));
    hashing::combine(seed, hashing::of(state.deferralsUsed));
    hashing::combine(seed, state.deferredUntil);
    hashing::combine(seed, state.lastRunAt);
    hashing::combine(seed, state.completedAt);
    hashing::combine(seed, state.completionReason);
    hashing::combine(seed, state.buttonSatisfiedAt);
    hashing::combine(seed, state.lastResult);
    hashing::combine(seed, state.history);
    hashing::combine(seed, state.custom);
    hashing::combine(seed, state.triggerFires);
    hashing::combine(seed, state.lastError);
    return seed;
}

}  // namespace tallowick
