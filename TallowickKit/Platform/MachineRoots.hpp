#pragma once

#include <string>
#include <vector>

namespace tallowick {

// Where the Linux readers find the machine. Production code uses live();
// tests point every folder into a fixture tree with under(), so nothing they
// check depends on this machine's own devices.
struct MachineRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string etc = "/etc";
    std::string dpkg = "/var/lib/dpkg";
    // The configuration profiles the administrator installed (root-owned).
    std::string profiles = "/etc/tallowick/profiles";
    // Folders holding desktop files, searched in this order for "<id>.desktop".
    std::vector<std::string> applicationDirs = {
        "/usr/local/share/applications",
        "/usr/share/applications",
        "/var/lib/flatpak/exports/share/applications",
        "/var/lib/snapd/desktop/applications",
    };
    // Folders holding AppStream metainfo files.
    std::vector<std::string> metainfoDirs = {
        "/usr/local/share/metainfo",
        "/usr/share/metainfo",
    };
    // The volume whose free space the disk test reports.
    std::string volume = "/";

    static const MachineRoots& live();
    // Every folder of live() placed below prefix ("/tmp/x" gives "/tmp/x/proc").
    static MachineRoots under(const std::string& prefix);
};

} // namespace tallowick
