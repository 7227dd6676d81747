#include "tallowick_cli/DoctorCommand.hpp"

#include "tallowick_cli/DaemonBridge.hpp"

#include "TallowickKit/System/HttpsHelper.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <vector>
#include <sys/stat.h>

namespace tallowick::cli {
namespace {

constexpr const char* serviceUnit = "service unit";

bool anythingAt(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

DoctorCheck fileCheck(const char* name, const std::filesystem::path& path, const std::string& what = {}) {
    return DoctorCheck{name, isFile(path), what.empty() ? path.string() : what + " " + path.string()};
}

// The daemon's own checks, or why it could not be asked.
std::vector<DoctorCheck> daemonChecks() {
    try {
        DaemonResponse reply = exchange(DaemonRequest::Doctor{});
        if (const auto* doctor = reply.as<DaemonResponse::Doctor>())
            return doctor->checks;
        return {};
    } catch (const std::exception& failure) {
        return {DoctorCheck{"Daemon reachable", false, failure.what()}};
    }
}

// The user the daemon starts the HTTPS helper as, looked up where the
// daemon looks for it.
DoctorCheck helperUserCheck(const InstalledLayout& layout) {
    const std::string name(httpsHelperUser);
    if (std::optional<ProcessConfinement::User> user = httpsHelperOwnUser())
        return DoctorCheck{"HTTPS helper user", true, name + " (uid " + std::to_string(user->uid) + ")"};
    return DoctorCheck{"HTTPS helper user", false,
                       name + " does not exist, so the helper runs as nobody: run systemd-sysusers " +
                           layout.httpsHelperUserFile().string()};
}

// The daemon's unit, found in any of its places; the detail names the one
// found, or the first when none is there.
DoctorCheck daemonUnitCheck(const InstalledLayout& layout) {
    const std::vector<std::filesystem::path> places = layout.daemonUnitPlaces();
    const auto found = std::find_if(places.begin(), places.end(), isFile);
    return fileCheck("launchd plist", found != places.end() ? *found : places.front(), serviceUnit);
}

} // namespace

std::vector<DoctorCheck> installationChecks(const InstalledLayout& layout) {
    // The status app may be installed as a program or as a folder. The
    // checks keep their names everywhere; the details say what the files
    // are here: systemd service units.
    return {
        DoctorCheck{"App installed", anythingAt(layout.app()), layout.app().string()},
        daemonUnitCheck(layout),
        fileCheck("launchd plist", layout.agentUnit(), serviceUnit),
        fileCheck("launchd plist", layout.loginWindowUnit(), serviceUnit),
        helperUserCheck(layout),
    };
}

std::string doctorLine(const DoctorCheck& check) {
    return std::string(check.ok ? "\u2713 " : "\u2717 ") + check.name + ": " + check.detail;
}

int runDoctor(std::ostream& out) {
    const Paths paths = Paths::current();
    std::vector<DoctorCheck> checks;
    if (!Identity::isDevMode())
        checks = installationChecks(InstalledLayout::current());
    for (DoctorCheck& check : daemonChecks())
        checks.push_back(std::move(check));
    checks.push_back(fileCheck("Status file", paths.statusPlist()));
    for (const DoctorCheck& check : checks)
        out << doctorLine(check) << '\n';
    bool allPassed = std::all_of(checks.begin(), checks.end(), [](const DoctorCheck& check) { return check.ok; });
    return allPassed ? 0 : 1;
}

} // namespace tallowick::cli
