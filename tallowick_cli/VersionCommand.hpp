#pragma once

#include <iosfwd>

namespace tallowick::cli {

// Prints "tallowick " and the tool's version, then, when the daemon answers
// a ping, "daemon ", its version and " (xpc v" protocol ")". Every daemon
// failure is silent: without a daemon the output is the tool's line alone.
void runVersion(std::ostream& out);

} // namespace tallowick::cli
