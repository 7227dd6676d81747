#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallowick {

struct SeatSession {
    std::string id;            // logind's session id ("3", "c2")
    uint32_t uid = 0;
    std::string sessionClass;  // "user", "greeter", "lock-screen", ...
};

// The active session of seat0 as logind records it; none without logind, an
// active session or a readable class.
std::optional<SeatSession> activeSessionOfSeat0();

} // namespace tallowick
