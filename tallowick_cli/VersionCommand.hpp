#pragma once

#include <iosfwd>

namespace tallowick::cli {

// Prints "tallowick " and the tool's version. The daemon's version line
// follows once the daemon can be asked; an unreachable daemon prints nothing
// more, so today's output is what the tool prints when the daemon is down.
void runVersion(std::ostream& out);

} // namespace tallowick::cli
