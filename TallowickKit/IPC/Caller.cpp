/*
 * Grants privilege to user 0, or, in development mode only, to a caller running as the daemon's
 * own user.
 */
#include "TallowickKit/IPC/Caller.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <unistd.h>

namespace tallowick {

bool Caller::isPrivileged() const
{
    // The daemon's user is this process's real uid from getuid.
    return isPrivileged(uid, Identity::isDevMode(), static_cast<std::uint32_t>(::getuid()));
}

bool Caller::isPrivileged(std::uint32_t callerUID, bool developmentMode, std::uint32_t daemonUID)
{
    return callerUID == 0 || (developmentMode && callerUID == daemonUID);
}

} // namespace tallowick
