/*
 * Builds each installed location by joining fixed subfolders onto one prefix; current() uses the
 * compiled-in install prefix. Unit and desktop file names are an Identity label or bundle
 * identifier with a suffix appended. helperProgram is the only lookup that looks at the disk: it
 * checks the running program's folder first and falls back to the compiled prefix.
 * daemonUnitPlaces adds a second folder only for a prefix that normalizes to /usr.
 */
#include "TallowickKit/System/InstalledLayout.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <string>
#include <system_error>

#include <unistd.h>

namespace tallowick {
namespace {

// Units and desktop files are named after the labels and the bundle
// identifier, with their usual suffixes.
std::string named(std::string_view base, std::string_view suffix) {
    return std::string(base).append(suffix);
}

} // namespace

std::string_view InstalledLayout::compiledPrefix() {
    return TALLOWICK_INSTALL_PREFIX;
}

InstalledLayout InstalledLayout::current() {
    return InstalledLayout{std::filesystem::path(compiledPrefix())};
}

std::filesystem::path InstalledLayout::helperProgram(std::string_view name) {
    auto executable = [](const std::filesystem::path& path) {
        std::error_code error;
        // An error while examining the path counts as "not a program" instead of throwing;
        // access() checks execute permission for the real user and group.
        return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
    };
    std::error_code error;
    // Where the link cannot be read (no /proc, say), both candidates near the running program are
    // skipped.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path folder = self.parent_path();
        // Tried in order: for a running /usr/bin/x, first /usr/bin/name, then
        // /usr/libexec/tallowick/name.
        for (const std::filesystem::path& candidate :
             {folder / name, folder.parent_path() / "libexec" / "tallowick" / name}) {
            if (executable(candidate))
                return candidate;
        }
    }
    // Returned without checking that it exists or can be executed.
    return current().prefix / "libexec" / "tallowick" / name;
}

std::filesystem::path InstalledLayout::appDesktopFile() const {
    return prefix / "share" / "applications" / named(Identity::appBundleID, ".desktop");
}

std::filesystem::path InstalledLayout::httpsHelperUserFile() const {
    return prefix / "lib" / "sysusers.d" / "tallowick-https.conf";
}

std::filesystem::path InstalledLayout::daemonUnit() const {
    return prefix / "lib" / "systemd" / "system" / named(Identity::daemonLabel, ".service");
}

std::vector<std::filesystem::path> InstalledLayout::daemonUnitPlaces() const {
    std::vector<std::filesystem::path> places{daemonUnit()};
    std::filesystem::path normal = prefix.lexically_normal();
    // "/usr/" and "/usr/./" normalize to "/usr/", whose filename is empty; its parent_path "/usr"
    // then matches the comparison below.
    if (!normal.has_filename())
        normal = normal.parent_path();  // "/usr/"
    if (normal == "/usr")
        places.push_back(std::filesystem::path("/lib/systemd/system") / daemonUnit().filename());
    return places;
}

std::filesystem::path InstalledLayout::agentUnit() const {
    return prefix / "lib" / "systemd" / "user" / named(Identity::agentLabel, ".service");
}

std::filesystem::path InstalledLayout::loginWindowUnit() const {
    return prefix / "lib" / "systemd" / "user" / named(Identity::loginWindowLabel, ".service");
}

std::filesystem::path InstalledLayout::bashCompletion() const {
    return prefix / "share" / "bash-completion" / "completions" / "tallowick";
}

std::filesystem::path InstalledLayout::zshCompletion() const {
    return prefix / "share" / "zsh" / "vendor-completions" / "_tallowick";
}

std::filesystem::path InstalledLayout::fishCompletion() const {
    return prefix / "share" / "fish" / "vendor_completions.d" / "tallowick.fish";
}

std::vector<std::filesystem::path> InstalledLayout::clientPrograms() const {
    return {cli(), app(), agent(), previewHelper()};
}

} // namespace tallowick
