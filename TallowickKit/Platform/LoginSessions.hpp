#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tallowick {

struct SeatSession {
    std::string id;            // logind's session id ("3", "c2")
    uint32_t uid = 0;
    std::string sessionClass;  // "user", "greeter", "lock-screen", ...
};

// The active session of seat0 as logind records it; none without logind, an
// active session or a readable class.
std::optional<SeatSession> activeSessionOfSeat0();

// The logind session a process belongs to (its cgroup names it), with the
// session's owner and class; none when the process is in no session (a
// system service, a process in a container) or logind has no record of it.
// The class is empty when logind does not say.
std::optional<SeatSession> sessionOfProcess(pid_t pid);

// The session logind knows by this id ("3", "c2"), with its owner and class
// (empty when logind does not say); none when there is no such session.
std::optional<SeatSession> sessionByID(const std::string& id);

// The graphical session of a user, for a process of the user that is in no
// session itself (a service of the user's systemd manager): logind's
// display session of the user, else the active session of a seat on which
// the user is active; none when the user has neither.
std::optional<SeatSession> graphicalSessionOfUser(uid_t uid);

// Whether logind records an online session of the user: a person logged
// in, on a seat or remotely (a session that is closing does not count).
bool userHasSession(uid_t uid);

} // namespace tallowick
