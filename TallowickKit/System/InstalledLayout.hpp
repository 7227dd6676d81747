#pragma once

// Where an installation puts its programs, units and desktop files. Every
// location lies under one prefix, the build's install prefix ("/usr/local"
// unless the build chose another), compiled in once here; doctor, the status
// app and the daemon's peer check all ask this type. Development mode uses
// none of it.
//
//     InstalledLayout layout = InstalledLayout::current();
//     bool linked = std::filesystem::exists(layout.cli());

#include <filesystem>
#include <string_view>
#include <vector>

namespace tallowick {

struct InstalledLayout {
    std::filesystem::path prefix;

    // The layout of this build's install prefix.
    static InstalledLayout current();
    // The prefix compiled in, e.g. "/usr/local".
    static std::string_view compiledPrefix();

    // prefix/bin: where the command-line tool and the status app live.
    std::filesystem::path binDirectory() const { return prefix / "bin"; }
    // The command-line tool, "tallowick".
    std::filesystem::path cli() const { return binDirectory() / "tallowick"; }
    // The status app, "Tallowick", and its desktop file.
    std::filesystem::path app() const { return binDirectory() / "Tallowick"; }
    std::filesystem::path appDesktopFile() const;
    // The daemon, in prefix/sbin.
    std::filesystem::path daemon() const { return prefix / "sbin" / "tallowickd"; }
    // The helpers in prefix/libexec/tallowick: the session agent, the
    // preview program and the program that makes HTTPS requests.
    std::filesystem::path agent() const { return prefix / "libexec" / "tallowick" / "TallowickAgent"; }
    std::filesystem::path previewHelper() const { return prefix / "libexec" / "tallowick" / "tallowick-preview"; }
    std::filesystem::path httpsHelper() const { return prefix / "libexec" / "tallowick" / "tallowick-https"; }
    // The helper that runs a root script or policy command in a unit of its
    // own for the daemon.
    std::filesystem::path runHelper() const { return prefix / "libexec" / "tallowick" / "tallowick-run"; }
    // The helper program `name` of the running installation: beside the
    // running program, else in libexec/tallowick next to the running
    // program's folder (the installed layout, which a build tree mirrors),
    // else the one in libexec/tallowick under the compiled install prefix.
    static std::filesystem::path helperProgram(std::string_view name);
    // The declaration of the HTTPS helper's system user, for systemd-sysusers.
    std::filesystem::path httpsHelperUserFile() const;
    // The systemd units: the daemon's system unit, the session agent's and
    // the login-window agent's user units.
    std::filesystem::path daemonUnit() const;
    // Where the daemon's unit may be found, in the order looked at: its
    // place under the prefix, and for the prefix /usr also /lib/systemd/system,
    // where Debian's packages put system units. The two are one folder on a
    // merged-/usr system and apart on one that is not.
    std::vector<std::filesystem::path> daemonUnitPlaces() const;
    std::filesystem::path agentUnit() const;
    std::filesystem::path loginWindowUnit() const;
    // The shell completions of the command-line tool.
    std::filesystem::path bashCompletion() const;
    std::filesystem::path zshCompletion() const;
    std::filesystem::path fishCompletion() const;

    // The programs of the installation that may talk to the daemon: the
    // tool, the app, the agent and the preview program.
    std::vector<std::filesystem::path> clientPrograms() const;

    bool operator==(const InstalledLayout&) const = default;
};

} // namespace tallowick
