#pragma once

// Who sent a request: the user and process the kernel recorded for the
// connection, never what a message claims.

#include "TallowickKit/IPC/PeerCredentials.hpp"

#include <cstdint>

namespace tallowick {

struct Caller {
    std::uint32_t uid = 0;
    std::int32_t pid = 0;

    static Caller from(const PeerCredentials& peer)
    {
        return Caller{static_cast<std::uint32_t>(peer.uid), static_cast<std::int32_t>(peer.pid)};
    }

    // May reload, run administrative requests and see every result: user 0,
    // or in development mode the daemon's own user.
    bool isPrivileged() const;
    // The rule over given values, for tests and for readers of other modes.
    static bool isPrivileged(std::uint32_t callerUID, bool developmentMode, std::uint32_t daemonUID);

    bool operator==(const Caller&) const = default;
};

} // namespace tallowick
