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

} // namespace tallowick
