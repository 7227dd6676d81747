#pragma once

// A program the daemon runs as root apart from its own life: a root script
// or the device-management policy command, started by systemd as a unit of
// its own (tallowickd/ScriptUnits.hpp), so that a restart, an upgrade or a
// crash of the daemon neither ends nor orphans it. The run lives in a
// private folder of the daemon's, named after its unit, which the helper
// program that the unit starts (tallowick_run/) and the daemon share:
//
//     request.json   what to run, with its whole environment, its time
//                    limit and what the daemon's log calls it; written by
//                    the daemon before the unit starts. The environment
//                    stays in this root-only file: a unit's own properties
//                    are readable by every local user.
//     script         an inline script's body, when the run is one
//     result.json    how the program ended and the beginning of its
//                    output (ProcessRunner's result), or why it could not
//                    start; written by the helper, atomically, before it
//                    exits
//
// The daemon reads the result when the helper ends, also a daemon started
// after that, and then removes the folder.

#include "TallowickKit/System/ProcessRunner.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

struct DetachedRunRequest {
    // What the daemon's log names the run by.
    enum class Kind { script, policy };
    struct Label {
        Kind kind = Kind::script;
        // The script's identifier, or the policy's event.
        std::string name;
        std::optional<std::string> runID;
        std::optional<std::string> workflowID;
        bool operator==(const Label&) const = default;
    };

    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    double timeout = 0;
    ProcessRunner::Timing timing;
    Label label;

    bool operator==(const DetachedRunRequest&) const = default;
};

// How a detached run ended: the program's output, or the reason it could
// not be started ("<program>: <reason>", ProcessRunnerError's detail).
struct DetachedRunResult {
    std::optional<ProcessOutput> output;
    std::string launchFailure;

    bool operator==(const DetachedRunResult&) const = default;
};

struct DetachedRun {
    DetachedRun() = delete;

    static constexpr const char* requestFile = "request.json";
    static constexpr const char* resultFile = "result.json";
    static constexpr const char* scriptFile = "script";

    // Written atomically, readable by root alone. Throw tallowick::Error.
    static void writeRequest(const std::filesystem::path& folder, const DetachedRunRequest& request);
    static void writeResult(const std::filesystem::path& folder, const DetachedRunResult& result);

    // None when the file is missing or is not what the writer above wrote
    // (a damaged folder is given up, never trusted).
    static std::optional<DetachedRunRequest> readRequest(const std::filesystem::path& folder);
    static std::optional<DetachedRunResult> readResult(const std::filesystem::path& folder);
};

} // namespace tallowick
