/*
 * Converts workflow status values to and from their text names, and encodes and decodes run
 * summaries and whole workflow states as keyed values. The readers build each struct member by
 * member from a KeyedReader and the writers emit the same keys through a KeyedWriter, so any field
 * added to a struct needs a matching key in both its reader and its writer. Optional members go
 * through the IfPresent variants on both sides, so an absent member reads back as an empty
 * optional. The hash functions feed every member of each struct, in declaration order, into one
 * seed, so states that compare equal always hash equal.
 */
#include "TallowickKit/Workflow/WorkflowState.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/HashCombine.hpp"

#include <utility>

namespace tallowick {

// Every enumerator maps to its own name, and workflowStatusFromRawValue relies on that one-to-one
// mapping to invert it.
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
    // Reached only for a value outside the declared enumerators, because every case above returns.
    return "error";
}

std::optional<WorkflowStatus> workflowStatusFromRawValue(std::string_view text)
{
    // Inverts rawValue by a linear scan over the seven statuses, comparing bytes exactly, so
    // "Pending" or " pending" yields no status.
    for (WorkflowStatus status : allWorkflowStatuses) {
        if (rawValue(status) == text)
            return status;
    }
    return std::nullopt;
}

WorkflowStatus readWorkflowStatus(const Reader& in)
{
    // The text is read first, so the failure message can quote exactly what was found.
    std::string text = in.readString();
    if (std::optional<WorkflowStatus> status = workflowStatusFromRawValue(text))
        return *status;
    in.fail("Unknown status '" + text + "'");
}

RunSummary readRunSummary(const Reader& reader)
{
    // Any failing member read, such as an unknown outcome or a bad date, fails the whole summary.
    KeyedReader in = reader.keyed();
    RunSummary summary;
    summary.runID = in.string("runID");
    summary.dialogID = in.string("dialogID");
    summary.stage = in.integer("stage");
    summary.outcome = in.read("outcome", readRunOutcome);
    summary.button = in.stringIfPresent("button");
    summary.at = in.read("at", XPCCodec::decodeDate);
    summary.user = in.stringIfPresent("user");
    return summary;
}

Value writeRunSummary(const RunSummary& summary)
{
    KeyedWriter out;
    out.set("runID", summary.runID);
    out.set("dialogID", summary.dialogID);
    out.set("stage", Value(summary.stage));
    // Outcomes are stored by their raw text, matching readRunOutcome on the way back.
    out.set("outcome", Value(rawValue(summary.outcome)));
    out.setIfPresent("button", summary.button);
    out.set("at", Value(summary.at));
    out.setIfPresent("user", summary.user);
    return std::move(out).done();
}

void WorkflowState::appendHistory(RunSummary summary)
{
    // Trimming after each push keeps the oldest-first order. The trim also cuts a history decoded
    // with more than historyLimit entries down to the newest 50. With 51 entries, the range begin
    // to end-50 removes exactly one, the oldest.
    history.push_back(std::move(summary));
    if (history.size() > historyLimit)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(historyLimit));
}

std::string WorkflowState::extensionAttributeValue(std::optional<std::int64_t> maxDeferrals) const
{
    if (status != WorkflowStatus::deferred)
        return std::string(rawValue(status));
    // For example, deferralsUsed 2 with maxDeferrals 3 gives "deferred(2/3)", and with no limit it
    // gives "deferred(2)".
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
    // Absent date members stay empty optionals, and writeWorkflowState omits them again, so a
    // state round-trips unchanged.
    state.deferredUntil = in.readIfPresent("deferredUntil", XPCCodec::decodeDate);
    state.lastRunAt = in.readIfPresent("lastRunAt", XPCCodec::decodeDate);
    state.completedAt = in.readIfPresent("completedAt", XPCCodec::decodeDate);
    state.completionReason = in.stringIfPresent("completionReason");
    state.buttonSatisfiedAt = in.readIfPresent("buttonSatisfiedAt", XPCCodec::decodeDate);
    state.lastResult = in.readIfPresent("lastResult", readRunResult);
    state.history = in.list("history", readRunSummary);
    state.custom = in.read("custom", [](const Reader& map) { return readTextKeyedMap(map, readString); });
    state.triggerFires = in.read("triggerFires", [](const Reader& map) { return readTextKeyedMap(map, XPCCodec::decodeDate); });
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
    // History is always written, even when empty, because readWorkflowState reads it with list and
    // requires it.
    out.set("history", writeList(state.history, writeRunSummary));
    out.set("custom", writeTextKeyedMap(state.custom));
    out.set("triggerFires", writeTextKeyedMap(state.triggerFires));
    out.setIfPresent("lastError", state.lastError);
    return std::move(out).done();
}

std::size_t hashValue(const RunSummary& summary)
{
    // The seed starts at zero and the members are added in declaration order, so the same summary
    // always yields the same hash.
    std::size_t seed = 0;
    hashing::add(seed, summary.runID);
    hashing::add(seed, summary.dialogID);
    hashing::add(seed, summary.stage);
    hashing::add(seed, summary.outcome);
    hashing::add(seed, summary.button);
    hashing::add(seed, summary.at);
    hashing::add(seed, summary.user);
    return seed;
}

std::size_t hashValue(const WorkflowState& state)
{
    // All fifteen members take part, the same set that the defaulted operator== compares.
    std::size_t seed = 0;
    hashing::add(seed, state.workflowID);
    hashing::add(seed, state.version);
    hashing::add(seed, state.status);
    hashing::add(seed, state.runs);
    hashing::add(seed, state.deferralsUsed);
    hashing::add(seed, state.deferredUntil);
    hashing::add(seed, state.lastRunAt);
    hashing::add(seed, state.completedAt);
    hashing::add(seed, state.completionReason);
    hashing::add(seed, state.buttonSatisfiedAt);
    hashing::add(seed, state.lastResult);
    hashing::add(seed, state.history);
    hashing::add(seed, state.custom);
    hashing::add(seed, state.triggerFires);
    hashing::add(seed, state.lastError);
    return seed;
}

}  // namespace tallowick
