#pragma once

// Where a service's socket lives and which directories may hold it.
//
// Production: "/run/tallowick/<service>.sock", in a root-owned directory that
// nobody else can write. Development mode: "$XDG_RUNTIME_DIR/<service>.sock",
// else "/tmp/tallowick-<uid>/<service>.sock" in a private 0700 directory that
// must belong to the user (a shared /tmp lets others plant that directory).

#include "TallowickKit/Model/Error.hpp"

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace tallowick {

// A socket directory or path that must not be used.
class SocketLocationError : public Error {
public:
    using Error::Error;
};

struct SocketLocation {
    std::filesystem::path directory;
    std::filesystem::path socket;
    // The per-user fallback in /tmp, which both ends create and check.
    bool privateFallback = false;
    bool operator==(const SocketLocation&) const = default;
};

// Where the socket of `serviceName` is. `xdgRuntimeDir` may be null.
SocketLocation socketLocation(std::string_view serviceName, bool developmentMode, const char* xdgRuntimeDir,
                              uid_t uid);

// The location for this process (its environment and real uid).
SocketLocation currentSocketLocation(std::string_view serviceName, bool developmentMode);

// Creates the directory with `mode` when missing, then requires a real
// directory (not a link) owned by `owner` that group and others cannot write;
// `exactMode` also requires the permission bits to equal `mode`. Throws
// SocketLocationError with the reason.
void ensureSocketDirectory(const std::filesystem::path& directory, uid_t owner, mode_t mode, bool exactMode);

// Prepares the directory for a server (production: root-owned 0755) or a
// client (only the private fallback is checked; a production client checks
// the server's uid instead).
void prepareSocketDirectory(const SocketLocation& location, bool forServer);

} // namespace tallowick
