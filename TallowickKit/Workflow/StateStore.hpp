#pragma once

// The WorkflowState of every workflow, in memory and in one JSON file per
// workflow, so that counters, deferrals and completion survive restarts.
//
// Files are read once, lazily, on the first call of any operation; from
// then on memory is the truth and files are only written or removed. Each
// save rewrites that workflow's file atomically (the old file or the new
// one, never a torn one), mode 0600, members sorted by key, dates as UTC
// texts in whole seconds. No failure reaches the caller: unreadable files
// and failed writes are logged, and the cache keeps the newest state.
//
// Operations are serialised by an internal lock, so the store may be used
// from any thread; each runs to its end, file input and output included.

#include "TallowickKit/Workflow/WorkflowState.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

class StateStore {
public:
    // Nothing is read or created yet.
    explicit StateStore(std::filesystem::path directory);

    // The stored state of a workflow, or none.
    std::optional<WorkflowState> state(const std::string& workflowID);
    // The states of these workflows (none for each without a state) from
    // memory, without waiting: none when the files were not read yet or
    // another operation holds the store (an empty list always answers). A caller that must not block (an
    // event loop) asks this first and goes to a thread only when it fails.
    std::optional<std::map<std::string, std::optional<WorkflowState>>> statesIfReady(
        const std::vector<std::string>& workflowIDs);
    // The version of the stored state, or none; nothing is copied.
    std::optional<std::int64_t> storedVersion(const std::string& workflowID);
    // Every cached state, in no particular order.
    std::vector<WorkflowState> all();
    // Caches the state under its workflowID and writes its file.
    void save(const WorkflowState& state);
    // Forgets the state and removes its file; a missing file is no failure.
    void deleteState(const std::string& workflowID);

    // "workflow-", the identifier with every character (grapheme cluster)
    // other than a Unicode letter or number, "-", "_" and "." replaced by
    // one "_", and ".json". Distinct identifiers may share a name.
    static std::string fileName(std::string_view workflowID);
    // The bytes of a state file.
    static std::string encode(const WorkflowState& state);

private:
    void loadAll();
    std::filesystem::path file(std::string_view workflowID) const;

    std::mutex lock_;
    const std::filesystem::path dir_;
    std::map<std::string, WorkflowState> cache_;
    bool loaded_ = false;
};

}  // namespace tallowick
