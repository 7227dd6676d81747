#pragma once

// `tallowick show`: builds a one-off dialog from a file, inline JSON or the
// options, checks it locally, hands it to the daemon and reports the answer
// as JSON and as the exit status.

#include "TallowickKit/Model/Dialog.hpp"
#include "tallowick_cli/CommandOptions.hpp"

#include <iosfwd>
#include <map>
#include <string>

namespace tallowick::cli {

// The dialog the options describe, overrides applied; throws the exit-status
// error (30) for a file or text that does not load, a missing source and an
// unreadable --icon.
Dialog buildDialog(const ShowOptions& options);

// The variables of this process whose names begin with "TALLOWICK_VAR_",
// names and values unchanged.
std::map<std::string, std::string> dialogVariables();

// Sends the dialog and prints the run identifier (--no-wait) or the result.
// Returns the exit status of the answer; failures are thrown.
int runShow(const ShowOptions& options, std::ostream& out);

} // namespace tallowick::cli
