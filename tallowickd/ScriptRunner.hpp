#pragma once

// The one place where the daemon starts programs of the administrator's
// choosing as root: root-context scripts named by buttons, OnComplete lists
// and conditions, and the device-management agent's policy command.
//
// Script files must be beyond the reach of anybody but root: every
// component of the path, symbolic links and the directories they pass
// through included, must be owned by root and writable by nobody else, and
// the program started is the checked, resolved path, so no link can be
// re-pointed between the check and the start. Inline scripts are written
// into the private "tmp" folder of the data root with mode 0700 from the
// first byte and removed after the run, whatever its outcome.
//
// Every script gets only PATH and LANG (below) plus the variables the caller
// passes; nothing of the daemon's own environment.
//
// With `units` (under systemd), scripts and policy runs are units of their
// own that outlive the daemon (ScriptUnits.hpp); without, children of the
// daemon (development mode, tests, a machine without systemd).
//
//     ScriptRunner scripts{paths};
//     ProcessOutput out = co_await scripts.run(script, environment, runID, workflowID);

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/Script.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/System/ProcessRunner.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "TallowickKit/System/DetachedRun.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

class ScriptUnits;

// "Refusing to run script: <problem>" or "Script '<id>' is RunAs user and
// cannot run in the daemon".
class ScriptError : public Error {
public:
    enum class Kind { insecurePath, wrongContext };

    static ScriptError insecurePath(const std::string& problem)
    {
        return ScriptError(Kind::insecurePath, "Refusing to run script: " + problem);
    }
    static ScriptError wrongContext(const std::string& scriptID)
    {
        return ScriptError(Kind::wrongContext, "Script '" + scriptID + "' is RunAs user and cannot run in the daemon");
    }

    Kind kind() const { return kind_; }

private:
    ScriptError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind_;
};

// The outcome of checking a program path: the problem, or the resolved
// path to start.
struct CheckedPath {
    std::optional<std::string> problem;
    std::string resolved;
};

// Why a script runs. A test's status is its answer: a status other than 0
// says the test does not hold, which is no failure of the script.
enum class ScriptPurpose { action, test };

struct ScriptRunner {
    // The variables every script starts from.
    static constexpr const char* basePATH = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    static constexpr const char* baseLANG = "en_US.UTF-8";
    // The device-management policy's time limit.
    static constexpr double policyTimeoutSeconds = 3600;

    Paths paths;
    // Log::shared() when null; must outlive every run.
    Log* log = nullptr;
    // The kill and drain delays of every run; tests shorten them.
    ProcessRunner::Timing timing = {};
    // Where runs become units of their own; none: children of the daemon.
    std::shared_ptr<ScriptUnits> units = nullptr;
    // How long a script whose unit systemd would not start (or could not
    // be reached to start; nothing ran) waits before each further try;
    // tests shorten them.
    std::vector<double> startRetrySeconds = {10, 60};

    // Runs a root-context script to its end. A non-zero status and a
    // time-out are results. A unit systemd did not start is tried again
    // (startRetrySeconds), the log saying so. Throws ScriptError, the file
    // error of writing an inline script, ProcessRunnerError when the program
    // cannot start, or the units' errors (ScriptUnits.hpp).
    asio::awaitable<ProcessOutput> run(Script script, std::map<std::string, std::string> environment,
                                       std::optional<std::string> runID, std::optional<std::string> workflowID,
                                       ScriptPurpose purpose = ScriptPurpose::action) const;

    // Runs "<jamfBinary> policy -event <event>" with the daemon's own
    // environment (less what systemd sets for the daemon's unit: its
    // folders, invocation, journal stream, socket) and a 3600 s limit. Returns the exit status, 127 when the
    // program is missing, not executable or (outside development mode) not
    // safely owned, 1 when it cannot be started. Never throws.
    asio::awaitable<std::int32_t> jamfPolicy(std::string event, std::string jamfBinary,
                                             std::optional<std::string> runID,
                                             std::optional<std::string> workflowID) const;

    // Whether a policy run that an earlier daemon started still runs (in a
    // unit of its own).
    bool adoptedPolicyRunning() const;
    // Resumes once no script or policy run that an earlier daemon started
    // for this run and workflow (in a unit of its own) runs any more: at
    // once when none does, else when the side that follows them sees the
    // last one end.
    asio::awaitable<void> adoptedRunEnd(std::optional<std::string> runID,
                                        std::optional<std::string> workflowID) const;

    // Whether `path` is a regular file the daemon may execute: what a
    // policy run needs (a directory such as /usr does not pass).
    static bool isExecutableFile(const std::string& path);

    // The first problem with running `path` as root, or none: in
    // development mode none at once. Texts: "<path> does not exist",
    // "<path> is not owned by root", "<path> is writable by group or others".
    static std::optional<std::string> checkOwnership(const std::string& path);
    // The same check with the path to start: the resolved path, or in
    // development mode the path as given.
    static CheckedPath checkProgram(const std::string& path);
    // The check itself, whatever the mode.
    static CheckedPath checkPathComponents(const std::string& path);

    // The base environment with `given` laid over it.
    static std::map<std::string, std::string> environmentFor(const std::map<std::string, std::string>& given);

    // The lines that end a script's run: "Script '<id>' exited <status>"
    // (" (timed out)"), at error level unless the status is 0 or the script
    // is a test that ended in time, then each output stream at debug level.
    static void logScriptEnd(Log& log, const std::string& scriptID, const ProcessOutput& output,
                             const std::optional<std::string>& workflowID, const std::optional<std::string>& runID,
                             ScriptPurpose purpose = ScriptPurpose::action);
    // The same for a policy run: "jamf policy -event <event> exited
    // <status>", then its standard output alone.
    static void logPolicyEnd(Log& log, const std::string& event, const ProcessOutput& output,
                             const std::optional<std::string>& workflowID, const std::optional<std::string>& runID);
    // The end of a run that an earlier daemon started, as that daemon would
    // have logged it: the lines above, or for a policy that could not start
    // "jamf policy failed: ...", or, without a result, that it was stopped.
    static void logDetachedEnd(Log& log, const DetachedRunRequest::Label& label,
                               const std::optional<DetachedRunResult>& result);

private:
    // One try of run().
    asio::awaitable<ProcessOutput> runOnce(Script script, std::map<std::string, std::string> environment,
                                           std::optional<std::string> runID, std::optional<std::string> workflowID,
                                           ScriptPurpose purpose) const;

    Log& logger() const { return log ? *log : Log::shared(); }
};

// The variables that describe a finished run to a root script:
// TALLOWICK_BUTTON, _OUTCOME, _USER, _WORKFLOW, _RUN, _TIMED_OUT and
// TALLOWICK_FIELD_<ID> for every entered value except those of the dialog's
// secure fields. Field
// identifiers that could not form a variable name (with "=" or NUL) are
// left out.
std::map<std::string, std::string> scriptEnvironment(const RunResult& result, const Dialog& dialog);

// The template table of an environment: "field.<NAME>" for every
// "TALLOWICK_FIELD_<NAME>" variable, nothing else.
TemplateTable templateContext(const std::map<std::string, std::string>& environment);

} // namespace tallowick
