#pragma once

// `tallowick status`: the workflows' state as the daemon reports it, as text
// or JSON, or with --ea the extension-attribute line read from the status
// report file without asking the daemon.

#include "TallowickKit/Workflow/StatusReport.hpp"
#include "tallowick_cli/CommandOptions.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::cli {

// The extension-attribute text of the status report at `file`: the
// workflow's "EA" text ("unknown" without one), or for no workflow every
// "id=EA" in identifier order joined by ", " ("?" for a missing text);
// "not-installed" when the file is missing or not a report. Never fails.
std::string eaValue(const std::filesystem::path& file, const std::optional<std::string>& workflowID);

// One text line of the listing, without its line feed:
// "patch  deferred(1/3)  runs=2 stage=0 lastButton=later deferredUntil=2026-01-05T09:00:00Z".
std::string statusLine(const WorkflowStatusInfo& info);

// Prints the listing, the JSON or the extension-attribute line; returns 0,
// failures are thrown.
int runStatus(const StatusOptions& options, std::ostream& out);

} // namespace tallowick::cli
