/*
 * Builds the folder sets the readers use: one shared default set, and copies of it moved below a
 * prefix for fixture trees.
 */
#include "TallowickKit/Platform/MachineRoots.hpp"

namespace tallowick {

const MachineRoots& MachineRoots::live() {
    // A function-local static, so the default set is built once, on the first call.
    static const MachineRoots roots;
    return roots;
}

MachineRoots MachineRoots::under(const std::string& prefix) {
    MachineRoots roots;
    auto place = [&](std::string& path) { path = prefix + path; };
    place(roots.proc);
    place(roots.sys);
    place(roots.etc);
    place(roots.dpkg);
    place(roots.profiles);
    for (std::string& dir : roots.applicationDirs) place(dir);
    for (std::string& dir : roots.metainfoDirs) place(dir);
    place(roots.volume);
    return roots;
}

} // namespace tallowick
