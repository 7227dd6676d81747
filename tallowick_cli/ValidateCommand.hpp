#pragma once

// `tallowick validate <file>... [--json]`: loads a dialog, a configuration
// document or a profile, merges it as one trusted source (a dialog is checked
// on its own), prints a summary and one line per finding, and returns 30
// when any finding is an error or the file cannot be loaded, else 0. A
// folder, or several files, is merged as the daemon merges its managed set,
// and a file that cannot be loaded is then one finding among the others.

#include "tallowick_cli/CommandOptions.hpp"

#include <iosfwd>

namespace tallowick::cli {

int runValidate(const ValidateOptions& options, std::ostream& out);

} // namespace tallowick::cli
