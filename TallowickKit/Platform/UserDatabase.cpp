/*
 * Reads the user database through the reentrant passwd calls, and builds GECOS name extraction and
 * tilde expansion on top of it. Both lookupUser overloads pass a lambda to one retry loop that
 * sizes the buffer. expandTilde uses the uid lookup for "~" and the name lookup for "~name".
 */
#include "TallowickKit/Platform/UserDatabase.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tallowick {

namespace {

template <typename Lookup>
std::optional<UserEntry> lookup(Lookup call) {
    // The buffer starts at the size sysconf suggests, or 16384 when it gives none. It doubles on
    // each ERANGE (16384, 32768, ...) up to 1 MiB; an ERANGE at that size comes out as none.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    constexpr std::size_t largest = 1024 * 1024;
    while (true) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        int error = call(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && size < largest) {
            size *= 2;
            continue;
        }
        // An unknown user gives error 0 with found left null, and comes out as none just like a
        // failed call. Null text fields become empty strings.
        if (error != 0 || !found) return std::nullopt;
        return UserEntry{found->pw_name ? found->pw_name : "", found->pw_gecos ? found->pw_gecos : "",
                         found->pw_dir ? found->pw_dir : "", found->pw_uid, found->pw_gid};
    }
}

} // namespace

std::optional<UserEntry> lookupUser(uint32_t uid) {
    return lookup([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
    });
}

std::optional<UserEntry> lookupUser(const std::string& name) {
    return lookup([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<std::string> fullNameFromGecos(std::string_view gecos) {
    // With no comma, find gives npos and substr keeps the whole text. "Sam Sample,,," gives "Sam
    // Sample"; ",room" gives none.
    std::string_view name = gecos.substr(0, gecos.find(','));
    if (name.empty() || !isValidUtf8(name)) return std::nullopt;
    return std::string(name);
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    const std::size_t slash = path.find('/');
    // "~alice/docs" gives user "alice". Both "~" and "~/x" give an empty user, which means the
    // process's own.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home;
    if (user.empty()) {
        // The home of the process's own user, as the user database has it;
        // $HOME only when the database has no entry.
        if (auto entry = lookupUser(static_cast<uint32_t>(::geteuid())); entry && !entry->home.empty())
            home = entry->home;
        else if (const char* env = std::getenv("HOME"); env && *env)
            home = env;
    } else if (auto entry = lookupUser(user); entry && !entry->home.empty()) {
        home = entry->home;
    }
    if (!home) return path;
    // Everything from the slash on is kept: with home "/home/alice", "~alice/docs" becomes
    // "/home/alice/docs".
    return slash == std::string::npos ? *home : *home + path.substr(slash);
}

} // namespace tallowick
