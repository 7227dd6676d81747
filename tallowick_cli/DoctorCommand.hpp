#pragma once

// `tallowick doctor`: the installation's files, the daemon's own health
// checks and the status report, one line per check.

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/System/InstalledLayout.hpp"

#include <iosfwd>
#include <vector>

namespace tallowick::cli {

// "App installed" and one "launchd plist" check per systemd unit of the
// layout, each with the path it looked for ("service unit <path>" for the
// units; the daemon's is looked for in each of its places), then "HTTPS helper user": whether the system user the daemon
// starts its HTTPS helper as exists.
std::vector<DoctorCheck> installationChecks(const InstalledLayout& layout);

// The line of one check: "✓" or "✗", the name, ": " and the detail.
std::string doctorLine(const DoctorCheck& check);

// Prints every check and returns 1 when any failed, else 0. Never fails
// itself: an unreachable daemon is a failed check.
int runDoctor(std::ostream& out);

} // namespace tallowick::cli
