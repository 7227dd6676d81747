#pragma once

// Starting a system program in the tool's place for a while: the child gets
// the tool's environment and standard streams (so it writes straight to the
// terminal) and the tool waits for it.

#include <string>
#include <vector>

namespace tallowick::cli {

// Starts `program` (an absolute path; no search, no shell) with `arguments`
// and waits until it has ended; returns its wait status. While it runs, the
// terminal's interrupt and quit keys reach the child alone (the tool ignores
// them, as system() does), and a hang-up or termination sent to the tool is
// passed on to the child. Throws ProcessRunnerError ("Failed to launch: "
// path ": " reason) when it cannot be started.
int runForeground(const std::string& program, const std::vector<std::string>& arguments);

} // namespace tallowick::cli
