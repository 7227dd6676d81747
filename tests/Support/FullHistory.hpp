#pragma once

// Workflow states as large as they grow in use, for tests and benchmarks of
// the status list: a full run history of pressed buttons, the last result
// and when it came. `count` workflows "workflow-0", "workflow-1", … of one
// dialog, each with such a state in the state folder, make a configuration
// whose full status would not fit in one message.

#include "TallowickKit/Workflow/WorkflowState.hpp"

#include <filesystem>
#include <string>

namespace tallowick::test {

// WorkflowState::historyLimit runs of `dialogID` by alice, one second apart
// from `firstRun`, each pressing "ok"; the workflow's version is 1.
WorkflowState stateWithFullHistory(const std::string& workflowID, const std::string& dialogID, Date firstRun);

// Writes the states of `count` such workflows into `stateFolder` (made as
// needed) and returns the JSON configuration of the workflows and their
// dialog.
std::string workflowsWithFullHistories(int count, const std::filesystem::path& stateFolder, Date firstRun);

} // namespace tallowick::test
