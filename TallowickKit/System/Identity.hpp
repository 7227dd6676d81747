#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// The product's constants, shared by every program. Not instantiable: read the
// members as Identity::version and so on, from any thread.
struct Identity {
    Identity() = delete;

    static constexpr std::string_view preferencesDomain = "com.copperfen.Tallowick";
    static constexpr std::string_view logSubsystem = "com.copperfen.Tallowick";
    static constexpr std::string_view bundlePrefix = "com.copperfen.Tallowick";
    static constexpr std::string_view appBundleID = "com.copperfen.Tallowick";
    static constexpr std::string_view agentBundleID = "com.copperfen.Tallowick.agent";
    static constexpr std::string_view daemonLabel = "com.copperfen.Tallowick.daemon";
    static constexpr std::string_view agentLabel = "com.copperfen.Tallowick.agent";
    static constexpr std::string_view loginWindowLabel = "com.copperfen.Tallowick.loginwindow";
    // This build's version: the release ("0.1.4"), or a snapshot of the
    // commit it was built from ("0.1.4~git20261216.101530.84dc5e2"), as
    // cmake/Version.cmake makes it.
    static const std::string_view version;
    // The signing team of this build; always exactly 10 characters.
    static constexpr std::string_view teamID = "CPF7TLWK42";

    // The requirement a peer's code signature must meet outside development
    // mode; built once, on first use.
    static const std::string& xpcCodeSigningRequirement();

    // True exactly when TALLOWICK_DEV is "1"; read afresh on every call, so a
    // test may switch it.
    static bool isDevMode();

    // daemonLabel, with ".dev" appended in development mode.
    static std::string machServiceName();
};

// The data layout of one installation. Every derived location is worked out
// from the folders on use, so a copied value never goes stale.
//
// An installation keeps its state and status file in /var/lib/tallowick, its
// media cache in /var/cache/tallowick and its file log in /var/log/tallowick,
// and reads its configuration from /etc/tallowick/managed. Development mode
// keeps the same parts in the user's XDG folders. A layout that names no
// media or log folder keeps them as "Media" and "Logs" inside `root`, the way
// a test's single folder has them.
struct Paths {
    std::filesystem::path root;
    std::filesystem::path managedPreferences;
    std::optional<std::filesystem::path> userManagedPreferences;
    std::filesystem::path mediaDirectory{};
    std::filesystem::path logDirectory{};

    std::filesystem::path state() const { return root / "State"; }
    std::filesystem::path media() const { return mediaDirectory.empty() ? root / "Media" : mediaDirectory; }
    std::filesystem::path logs() const { return logDirectory.empty() ? root / "Logs" : logDirectory; }
    std::filesystem::path tmp() const { return root / "tmp"; }
    std::filesystem::path statusPlist() const { return root / "status.plist"; }
    std::filesystem::path logFile() const { return logs() / "tallowick.log"; }

    // The layout of this process: production, or development in the XDG
    // folders of the effective user. Creates nothing.
    static Paths current();
    static Paths production();
    // Development mode: the state in $XDG_STATE_HOME/tallowick-dev (the
    // file log in its "Logs"), the media cache in
    // $XDG_CACHE_HOME/tallowick-dev, the managed preferences in
    // $XDG_CONFIG_HOME/tallowick-dev/managed. A variable that is unset or not
    // an absolute path gives the XDG default below `home` (~/.local/state,
    // ~/.cache, ~/.config).
    static Paths development(const std::filesystem::path& home);

    // Creates the root, "State", the media folder, the log folder and "tmp"
    // in that order and, as user 0 or in development mode, gives each its mode
    // (0755, or 0700 for "State" and "tmp"); an existing directory is kept and
    // gets its mode again. The parents of the root, the media and the log
    // folder are made as needed. Never follows a symbolic link planted in
    // place of one of these directories: that counts as a failure to create it. Throws
    // std::filesystem::filesystem_error on the first directory that cannot be
    // created, leaving the later ones alone.
    void createDirectories() const;

    bool operator==(const Paths&) const = default;
};

}  // namespace tallowick
