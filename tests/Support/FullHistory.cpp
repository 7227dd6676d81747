/*
 * Builds workflow states whose history is full and writes many of them as files.
 * stateWithFullHistory fills WorkflowState::historyLimit entries with repeatable run IDs, then
 * sets runs, lastResult and lastRunAt from the newest entry. workflowsWithFullHistories encodes
 * one such state under a placeholder ID, swaps each workflow's ID into that text and writes it
 * under StateStore::fileName. It builds the matching configuration as it goes.
 */
#include "Support/FullHistory.hpp"

#include "TallowickKit/Workflow/StateStore.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace tallowick::test {

namespace {

// A run identifier of the usual shape, made without the system's random
// source: thousands of states need hundreds of thousands of them.
std::string runIdentifier(const std::string& workflowID, std::size_t run)
{
    // 36 characters in the 8-4-4-4-12 shape, plus the terminator.
    char text[37];
    // The first group is the low 32 bits of the ID's hash, so all runs of one workflow share it.
    // The last group is the run number in hex, so run 26 ends in 00000000001A.
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012zX",
                  static_cast<unsigned>(std::hash<std::string>{}(workflowID) & 0xFFFFFFFFu), run);
    return text;
}

} // namespace

WorkflowState stateWithFullHistory(const std::string& workflowID, const std::string& dialogID, Date firstRun)
{
    WorkflowState state(workflowID, 1);
    for (std::size_t run = 0; run < WorkflowState::historyLimit; ++run)
        state.appendHistory({runIdentifier(workflowID, run), dialogID, 0, RunOutcome::button, "ok",
                             firstRun.addingSeconds(static_cast<double>(run)), "alice"});
    state.runs = static_cast<std::int64_t>(state.history.size());
    RunResult last;
    last.runID = state.history.back().runID;
    last.dialogID = dialogID;
    last.workflowID = workflowID;
    last.outcome = RunOutcome::button;
    last.button = "ok";
    last.user = "alice";
    state.lastResult = last;
    state.lastRunAt = state.history.back().at;
    return state;
}

std::string workflowsWithFullHistories(int count, const std::filesystem::path& stateFolder, Date firstRun)
{
    std::filesystem::create_directories(stateFolder);
    // One state written once and named for each workflow: encoding
    // thousands of them takes long under the sanitizers.
    const std::string placeholder = "@workflow@";
    const std::string written = StateStore::encode(stateWithFullHistory(placeholder, "d", firstRun));
    std::string workflows;
    for (int i = 0; i < count; ++i) {
        const std::string id = "workflow-" + std::to_string(i);
        workflows += (i ? "," : "") + std::string(R"({"ID": ")") + id + R"(", "DialogID": "d"})";
        std::string state = written;
        // The search resumes past the inserted ID, so text already replaced is not scanned again.
        for (std::size_t at = state.find(placeholder); at != std::string::npos;
             at = state.find(placeholder, at + id.size()))
            state.replace(at, placeholder.size(), id);
        std::ofstream file(stateFolder / StateStore::fileName(id));
        file << state;
        if (!file)
            throw std::runtime_error("cannot write the state of " + id);
    }
    return R"({"Dialogs": [{"ID": "d", "Title": "Hello"}], "Workflows": [)" + workflows + "]}";
}

} // namespace tallowick::test
