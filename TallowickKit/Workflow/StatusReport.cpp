/*
 * Turns WorkflowStatusInfo rows into two published forms: keyed Values and compact JSON for the
 * daemon's reply, and a property-list dictionary written to the report file. build gives each
 * identifier one dictionary entry made by workflowEntry and adds the config error findings. write
 * serialises the result as XML and replaces the file atomically. setDate filters out, key by key,
 * any dates that libplist cannot hold before they reach the plist.
 */
#include "TallowickKit/Workflow/StatusReport.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>

namespace tallowick {

namespace {

// What libplist can store: whole seconds strictly inside the 32-bit range.
bool fitsPlist(Date date)
{
    // The test is on the whole second. A time of -0.5 floors to -1 and is kept, while one that
    // floors exactly to the int32 maximum is left out, since both bounds are excluded.
    const double whole = std::floor(date.secondsSinceReference);
    return whole > std::numeric_limits<std::int32_t>::min() && whole < std::numeric_limits<std::int32_t>::max();
}

void setDate(ValueMap& entry, const char* key, const std::optional<Date>& date)
{
    if (date && fitsPlist(*date))
        entry.set(key, Value(*date));
}

Value workflowEntry(const WorkflowStatusInfo& info)
{
    const WorkflowState& state = info.state;
    // The seven keys below are set for every workflow; the rest appear only when their value is
    // present and, for dates, storable.
    ValueMap entry;
    entry.set("Status", Value(rawValue(state.status)));
    entry.set("EA", Value(info.extensionAttribute));
    entry.set("Version", Value(state.version));
    entry.set("Runs", Value(state.runs));
    entry.set("DeferralsUsed", Value(state.deferralsUsed));
    entry.set("Stage", Value(info.currentStage));
    entry.set("Enabled", Value(info.enabled));
    // Without a limit the key is left out rather than written with a placeholder number.
    if (info.maxDeferrals)
        entry.set("MaxDeferrals", Value(*info.maxDeferrals));
    setDate(entry, "Deadline", info.deadline);
    setDate(entry, "LastRunAt", state.lastRunAt);
    setDate(entry, "CompletedAt", state.completedAt);
    if (state.completionReason)
        entry.set("CompletionReason", Value(*state.completionReason));
    setDate(entry, "DeferredUntil", state.deferredUntil);
    if (const std::optional<RunResult>& last = state.lastResult) {
        entry.set("LastOutcome", Value(rawValue(last->outcome)));
        if (last->button)
            entry.set("LastButton", Value(*last->button));
        if (last->user)
            entry.set("LastUser", Value(*last->user));
        if (!last->fields.empty())
            entry.set("LastFields", writeTextKeyedMap(last->fields));
    }
    if (!state.custom.empty())
        entry.set("Custom", writeTextKeyedMap(state.custom));
    if (state.lastError)
        entry.set("LastError", Value(*state.lastError));
    return Value(std::move(entry));
}

}  // namespace

WorkflowStatusInfo readWorkflowStatusInfo(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    WorkflowStatusInfo info;
    info.workflowID = in.string("workflowID");
    info.enabled = in.boolean("enabled");
    info.state = in.read("state", readWorkflowState);
    info.currentStage = in.integer("currentStage");
    info.maxDeferrals = in.integerIfPresent("maxDeferrals");
    info.deadline = in.readIfPresent("deadline", XPCCodec::decodeDate);
    info.extensionAttribute = in.string("extensionAttribute");
    return info;
}

Value writeWorkflowStatusInfo(const WorkflowStatusInfo& info)
{
    KeyedWriter out;
    out.set("workflowID", info.workflowID);
    out.set("enabled", Value(info.enabled));
    out.set("state", writeWorkflowState(info.state));
    out.set("currentStage", Value(info.currentStage));
    out.setIfPresent("maxDeferrals", info.maxDeferrals);
    out.setIfPresent("deadline", info.deadline);
    out.set("extensionAttribute", info.extensionAttribute);
    return std::move(out).done();
}

WorkflowStatusInfo listedStatusRow(WorkflowStatusInfo info)
{
    // The parameter is a copy, so the caller's row keeps its history.
    info.state.history.clear();
    return info;
}

std::string statusReplyRow(const WorkflowStatusInfo& info)
{
    // As a reply is written: compact, text that is not UTF-8 repaired.
    JSONStyle style;
    style.replaceInvalidUTF8 = true;
    return toJSON(writeWorkflowStatusInfo(info), style);
}

// The size is found by writing the row in full, so it matches exactly what the reply would carry
// for that row.
std::size_t statusReplyBytes(const WorkflowStatusInfo& info)
{
    return statusReplyRow(info).size();
}

Value StatusReport::build(const std::vector<WorkflowStatusInfo>& infos, const Configuration& config, Date now)
{
    // Keyed by identifier, a later row replacing an earlier one in place;
    // found through an index, as a report may hold many thousands.
    ValueMap workflows;
    workflows.reserve(infos.size());
    // The views point at identifiers inside infos, which outlive this loop; each maps to its
    // entry's position in workflows.
    std::unordered_map<std::string_view, std::size_t> positions;
    for (const WorkflowStatusInfo& info : infos) {
        // A repeated identifier keeps the first row's position but takes the later row's content.
        // Rows a, b, a give entries a then b, with a's content from the third row.
        auto [position, isNew] = positions.try_emplace(info.workflowID, workflows.size());
        if (isNew)
            workflows.appendNew(info.workflowID, workflowEntry(info));
        else
            (workflows.begin() + static_cast<std::ptrdiff_t>(position->second))->value = workflowEntry(info);
    }
    ValueArray errors;
    // Only error findings are listed; findings of other severities do not reach the report.
    for (const ConfigIssue& issue : config.issues) {
        if (issue.severity == ConfigIssue::Severity::error)
            errors.push_back(Value(issue.description()));
    }
    ValueMap root;
    root.set("Version", Value(Identity::version));
    root.set("UpdatedAt", Value(now));
    root.set("ConfigErrors", Value(std::move(errors)));
    root.set("Workflows", Value(std::move(workflows)));
    return Value(std::move(root));
}

void StatusReport::write(const std::filesystem::path& file, const std::vector<WorkflowStatusInfo>& infos,
                         const Configuration& config, const Clock& clock)
{
    std::string bytes;
    try {
        // If a row or value cannot be encoded, the call ends here and the file is left untouched.
        bytes = toPlist(build(infos, config, clock.now()), PlistFormat::xml);
    } catch (const std::exception&) {
        return;
    }
    // A failed write falls through, so chmod still sets 0644 on the report already in place; when
    // no file exists, chmod simply fails.
    try {
        writeFileAtomically(file, bytes, 0644);
    } catch (const std::exception&) {
        // The previous report stays; it still gets its mode below.
    }
    ::chmod(file.c_str(), 0644);
}

}  // namespace tallowick
