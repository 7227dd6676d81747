#include "TallowickAgent/SessionDiscovery.hpp"

#include <cstdlib>
#include <unistd.h>

namespace tallowick {

std::optional<SeatSession> agentLoginSession() {
    if (std::optional<SeatSession> own = sessionOfProcess(::getpid()))
        return own;
    const uid_t uid = ::getuid();
    // The user manager may have been given the session's environment.
    if (const char* named = std::getenv("XDG_SESSION_ID"); named && *named) {
        std::optional<SeatSession> session = sessionByID(named);
        if (session && session->uid == uid)
            return session;
    }
    return graphicalSessionOfUser(uid);
}

} // namespace tallowick
