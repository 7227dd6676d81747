#pragma once

#include "TallowickKit/Platform/MachineRoots.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// Installed applications, named by their freedesktop desktop-file ID (the
// file name without ".desktop", as "org.gnome.TextEditor").
//
// The candidates are the given path (a desktop file) first, then
// "<bundleID>.desktop" in each application folder. Without a bundle ID the
// first candidate that reads as a desktop file is taken; with one, only a
// candidate whose ID equals it exactly. The version is the newest release of
// the AppStream metainfo, else the version of the Debian package that owns
// the desktop file (epoch and revision removed), else "0". None when no
// candidate is taken.
std::optional<std::string> installedDesktopAppVersion(const MachineRoots& roots,
                                                      const std::optional<std::string>& bundleID,
                                                      const std::optional<std::string>& path);

// "1:115.3.1esr-1~deb12u1" gives "115.3.1esr": the epoch would read as the
// major number and the revision as further components.
std::string upstreamVersion(std::string_view debianVersion);

// The version attribute of the first <release> element of a metainfo file.
std::optional<std::string> firstReleaseVersion(std::string_view metainfoXml);

// The installed package that lists file, from the dpkg database below
// dpkgRoot ("info/*.list" and "status"); none when no package owns it.
std::optional<std::string> owningPackage(const std::string& dpkgRoot, const std::string& file);
std::optional<std::string> installedPackageVersion(const std::string& dpkgRoot, std::string_view package);

} // namespace tallowick
