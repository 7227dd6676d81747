#include "tallowick_cli/ResultCommand.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "tallowick_cli/DaemonBridge.hpp"
#include "tallowick_cli/PrintJSON.hpp"

#include <ostream>

namespace tallowick::cli {
namespace {

constexpr int internalErrorStatus = rawValue(ExitCode::internalError);
// A run not answered yet: no code a finished run can have (those of
// ExitCode), so that a script that polls tells it from an answer.
constexpr int pendingStatus = 7;

} // namespace

int exitStatusForStoredCode(std::int32_t code) {
    return code >= 0 && code <= 255 ? code : internalErrorStatus;
}

int runResult(const ResultOptions& options, std::ostream& out) {
    const DaemonResponse response = send(DaemonRequest::Result{options.runID});
    if (response.as<DaemonResponse::Queued>()) {
        out << "pending\n";
        return pendingStatus;
    }
    if (const auto* result = response.as<DaemonResponse::Result>()) {
        printJSON(writeRunResult(result->result), out);
        // The stored code as it is; show recomputes it, result does not.
        return exitStatusForStoredCode(result->result.exitCode);
    }
    if (const auto* error = response.as<DaemonResponse::Error>())
        failWithErrorReply(*error);
    throw fail("Unexpected reply", internalErrorStatus);
}

} // namespace tallowick::cli
