#pragma once

// Workflow rows and health checks as a daemon reports them, for the status
// app's tests.

#include "TallowickKit/IPC/DaemonMessages.hpp"

#include <string>
#include <vector>

namespace tallowick::testing {

inline WorkflowStatusInfo workflowRow(std::string id, std::string status, std::int64_t runs, std::int64_t stage) {
    WorkflowStatusInfo info;
    info.workflowID = id;
    info.state = WorkflowState(std::move(id), 1);
    info.state.runs = runs;
    info.currentStage = stage;
    info.extensionAttribute = std::move(status);
    return info;
}

// Three workflows in the daemon's order: one that never ran, one deferred
// with a limit, one completed in its third stage.
inline std::vector<WorkflowStatusInfo> sampleWorkflows() {
    return {workflowRow("disk-encryption", "pending", 0, 0),
            workflowRow("macos-update", "deferred(1/3)", 4, 1),
            workflowRow("welcome", "completed", 12, 2)};
}

inline std::vector<DoctorCheck> sampleChecks() {
    return {{"Configuration", true, "2 workflows, 3 dialogs loaded"},
            {"Agents connected", false, "No agent has connected"},
            {"State directory", true, "/var/lib/tallowick/State is writable"}};
}

} // namespace tallowick::testing
