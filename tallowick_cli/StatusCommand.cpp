/*
 * Answers the status command in two ways. With --ea it reads the status report plist straight from
 * disk and prints one <result> line, falling back to "not-installed" or "unknown" instead of
 * failing. Otherwise it sends a Status request and prints the daemon's workflow list, either as
 * JSON or as text lines sorted by workflow identifier. An error reply from the daemon becomes a
 * thrown failure carrying the reply's code.
 */
#include "tallowick_cli/StatusCommand.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "tallowick_cli/DaemonBridge.hpp"
#include "tallowick_cli/PrintJSON.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

namespace tallowick::cli {
namespace {

constexpr int internalErrorStatus = rawValue(ExitCode::internalError);

// The "Workflows" dictionary of the report, when every entry of it is a
// dictionary.
std::optional<ValueMap> reportedWorkflows(const std::filesystem::path& file) {
    // Only a regular file is read: a FIFO planted there must not block.
    std::optional<std::string> bytes = readSmallFile(file.string(), maxPlistBytes);
    // Nothing is returned when readSmallFile gives nothing, parsing throws, "Workflows" is missing
    // or not a dictionary, or any entry is not a dictionary; eaText depends on that last check.
    if (!bytes)
        return std::nullopt;
    try {
        Value report = parsePlist(*bytes);
        const ValueMap* root = report.getMap();
        const Value* workflows = root ? root->find("Workflows") : nullptr;
        const ValueMap* entries = workflows ? workflows->getMap() : nullptr;
        if (!entries)
            return std::nullopt;
        for (const ValueMap::Entry& entry : *entries)
            if (!entry.value.getMap())
                return std::nullopt;
        // Copied out of the parsed report, so the result outlives the local Value.
        return *entries;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// getMap() is dereferenced without a null test because every entry reaching here passed the
// dictionary check in reportedWorkflows; null is returned when "EA" is missing or not text.
const std::string* eaText(const Value& entry) {
    const Value* ea = entry.getMap()->find("EA");
    return ea ? ea->getText() : nullptr;
}

} // namespace

std::string eaValue(const std::filesystem::path& file, const std::optional<std::string>& workflowID) {
    std::optional<ValueMap> workflows = reportedWorkflows(file);
    if (!workflows)
        return "not-installed";
    // With a workflow ID only that entry counts: a missing entry, or one without a text EA, gives
    // "unknown".
    if (workflowID) {
        const Value* entry = workflows->find(*workflowID);
        const std::string* text = entry ? eaText(*entry) : nullptr;
        return text ? *text : "unknown";
    }
    // Pointers are sorted so the map stays unchanged and the output does not depend on the map's
    // own order. Example: entries b with EA "ok" and a without EA give "a=?, b=ok".
    std::vector<const ValueMap::Entry*> entries;
    for (const ValueMap::Entry& entry : *workflows)
        entries.push_back(&entry);
    // Byte order of UTF-8 is code-point order.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
    std::string value;
    for (const ValueMap::Entry* entry : entries) {
        if (!value.empty())
            value += ", ";
        const std::string* text = eaText(entry->value);
        value += entry->key + "=" + (text ? *text : "?");
    }
    return value;
}

// Identifier, attribute and counters are separated by two spaces; lastButton and deferredUntil are
// appended only when present, and a disabled workflow ends with "(disabled)".
std::string statusLine(const WorkflowStatusInfo& info) {
    std::string line = info.workflowID + "  " + info.extensionAttribute + "  runs=" +
                       std::to_string(info.state.runs) + " stage=" + std::to_string(info.currentStage);
    if (info.state.lastResult && info.state.lastResult->button)
        line += " lastButton=" + *info.state.lastResult->button;
    if (info.state.deferredUntil)
        line += " deferredUntil=" + iso8601(*info.state.deferredUntil);
    if (!info.enabled)
        line += " (disabled)";
    return line;
}

int runStatus(const StatusOptions& options, std::ostream& out) {
    if (options.ea) {
        // Read from the report the daemon last wrote: no daemon needed.
        out << "<result>" << eaValue(Paths::current().statusPlist(), options.workflowID) << "</result>\n";
        return 0;
    }
    const DaemonResponse response = send(DaemonRequest::Status{options.workflowID});
    // An error reply says why there are no rows (more workflows than one
    // reply lists, say): its message is shown, with its code as the status.
    if (const auto* error = response.as<DaemonResponse::Error>())
        failWithErrorReply(*error);
    // Any reply other than Error or Status ends with status 1.
    const auto* status = response.as<DaemonResponse::Status>();
    if (!status)
        throw fail("Unexpected reply", internalErrorStatus);
    if (options.json) {
        printJSON(writeList(status->workflows, writeWorkflowStatusInfo), out);
        return 0;
    }
    // Text output only: the JSON branch above prints an empty list instead.
    if (status->workflows.empty()) {
        out << "No workflows configured.\n";
        return 0;
    }
    // Sorted on a copy because the reply is const; stable_sort keeps the daemon's order for equal
    // identifiers.
    std::vector<WorkflowStatusInfo> rows = status->workflows;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const WorkflowStatusInfo& a, const WorkflowStatusInfo& b) { return a.workflowID < b.workflowID; });
    for (const WorkflowStatusInfo& row : rows)
        out << statusLine(row) << '\n';
    return 0;
}

} // namespace tallowick::cli
