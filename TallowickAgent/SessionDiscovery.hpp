#pragma once

// The login session an agent serves. An agent that a desktop session starts
// is in that session. One started by the user's systemd manager
// (`systemctl --user`, as the installed unit is) is in none: it serves the
// session that XDG_SESSION_ID names when that session is the user's, else
// the user's graphical session as logind records it (the user's display
// session, else the active session of a seat the user is active on).
//
// The agent reports it in its hello and watches its lock state; the daemon
// finds the same session from the connection itself and trusts no claim.

#include "TallowickKit/Platform/LoginSessions.hpp"

#include <optional>

namespace tallowick {

std::optional<SeatSession> agentLoginSession();

} // namespace tallowick
