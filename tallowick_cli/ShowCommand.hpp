#pragma once

// `tallowick show`: builds a one-off dialog from a file, inline JSON or the
// options, checks it locally, hands it to the daemon and reports the answer
// as JSON and as the exit status.

#include "TallowickKit/Model/Dialog.hpp"
#include "tallowick_cli/CommandOptions.hpp"

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace tallowick::cli {

// The dialog the options describe, overrides applied; throws the exit-status
// error (30) for a file or text that does not load, a missing source and an
// unreadable --icon.
Dialog buildDialog(const ShowOptions& options);

// The variables of this process whose names begin with "TALLOWICK_VAR_",
// names and values unchanged. One whose name or value is not UTF-8 cannot
// travel; it is left out and named in notUTF8.
struct DialogVariables {
    std::map<std::string, std::string> values;
    std::vector<std::string> notUTF8;
};
DialogVariables dialogVariables();

// Sends the dialog and prints the run identifier (--no-wait) or the result;
// a caller that waits keeps waiting for its run when the daemon restarts
// (sendWaitingShow).
// Returns the exit status of the answer; failures are thrown. An option
// text that is not UTF-8 fails (30) naming the option; a variable that is
// not is left out with a warning, so that a stray variable in a script's
// environment does not stop a dialog that never uses it. A request over
// the 16 MiB a message may hold fails (30) before the daemon is asked.
int runShow(const ShowOptions& options, std::ostream& out);

} // namespace tallowick::cli
