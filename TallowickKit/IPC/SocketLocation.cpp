/*
 * Works out where a service's socket lives and checks the directories that hold it. Production
 * always uses a fixed root directory. Development mode uses an absolute XDG_RUNTIME_DIR, or else a
 * per-uid directory in /tmp that is marked as the private fallback. Before binding or connecting,
 * prepareSocketDirectory checks the private fallback for both ends and the production directory
 * for servers only. Every refusal throws SocketLocationError naming the directory and the reason.
 */
#include "TallowickKit/IPC/SocketLocation.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

const std::filesystem::path productionDirectory = "/run/tallowick";

[[noreturn]] void refuse(const std::filesystem::path& directory, const std::string& why) {
    throw SocketLocationError("Unsafe socket directory: ", directory.string() + " (" + why + ")");
}

} // namespace

// For example, "agent" in development mode with "/run/user/1000" gives
// "/run/user/1000/agent.sock". A null or relative value such as "run" with uid 1000 gives
// "/tmp/tallowick-1000/agent.sock" with privateFallback set.
SocketLocation socketLocation(std::string_view serviceName, bool developmentMode, const char* xdgRuntimeDir,
                              uid_t uid) {
    const std::string file = std::string(serviceName) + ".sock";
    SocketLocation location;
    if (!developmentMode) {
        location.directory = productionDirectory;
    } else if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
        location.directory = xdgRuntimeDir;
    } else {
        location.directory = "/tmp/tallowick-" + std::to_string(uid);
        location.privateFallback = true;
    }
    location.socket = location.directory / file;
    return location;
}

SocketLocation currentSocketLocation(std::string_view serviceName, bool developmentMode) {
    return socketLocation(serviceName, developmentMode, std::getenv("XDG_RUNTIME_DIR"), ::getuid());
}

void ensureSocketDirectory(const std::filesystem::path& directory, uid_t owner, mode_t mode, bool exactMode) {
    // An existing directory is accepted here because the checks below decide whether it may be
    // used, whoever created it.
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
        refuse(directory, std::string("cannot create it: ") + std::strerror(errno));
    }
    // lstat, not stat: a planted symbolic link must not redirect the socket.
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        refuse(directory, std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        refuse(directory, "not a directory");
    }
    if (info.st_uid != owner) {
        refuse(directory, "owned by user " + std::to_string(info.st_uid));
    }
    // The mask keeps the setuid, setgid and sticky bits, so an exact check against 0700 also fails
    // when any of these is set.
    const mode_t permissions = info.st_mode & 07777;
    if ((permissions & (S_IWGRP | S_IWOTH)) != 0 || (exactMode && permissions != mode)) {
        // "%04o" of at most 07777 is four digits plus the NUL, which fits in eight bytes.
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(permissions));
        refuse(directory, std::string("mode ") + text);
    }
}

// The fallback is checked against the effective uid at 0700 on both ends, since either end may be
// the one that creates it.
void prepareSocketDirectory(const SocketLocation& location, bool forServer) {
    if (location.privateFallback) {
        ensureSocketDirectory(location.directory, ::geteuid(), 0700, true);
    } else if (forServer && location.directory == productionDirectory) {
        ensureSocketDirectory(location.directory, 0, 0755, false);
    }
}

} // namespace tallowick
