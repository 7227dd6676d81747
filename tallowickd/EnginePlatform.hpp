#pragma once

// The machine as the engine sees it. Production uses live(); the in-process
// tests hand in fakes (a console user, a boot id, a manual clock) and drive
// the engine without touching logind or the real clock.
//
// Every function may be called from the blocking pool, several at once.

#include "tallowickd/SessionFacts.hpp"

#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Platform/LoginSessions.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tallowick {

struct EnginePlatform {
    // Where time comes from and every delay of the daemon waits on; must
    // outlive the engine.
    const Clock* clock = &SystemClock::shared();
    // The user at the console; none at the login window.
    std::function<std::optional<ConsoleUser>()> consoleUser;
    // The kernel's boot id.
    std::function<std::string()> bootSessionUUID;
    // The logind session of a peer process (its class and owner).
    std::function<std::optional<SeatSession>(pid_t)> sessionOfProcess;
    // The graphical session of a user, for a peer process in no session (a
    // service of the user's systemd manager); none: such peers have none.
    std::function<std::optional<SeatSession>(std::uint32_t)> graphicalSessionOfUser;
    // Whether a user has a logind session (its clients draw on the places
    // and memory of users in a session); none: nobody has one.
    std::function<bool(std::uint32_t)> userHasSession;
    // Whether logind still records a session by this id ("3", "c2"); none:
    // sessions are never forgotten.
    std::function<bool(const std::string&)> sessionExists;
    // The login name of a user id, from the user database.
    std::function<std::optional<std::string>(std::uint32_t)> userName;
    // The console user and the template values kept current by watches, so
    // that a request need not read them; none: read them for each request.
    std::shared_ptr<const SessionFacts> facts;

    // The machine this process runs on; with `facts`, the console user is
    // taken from them wherever they keep it.
    static EnginePlatform live(std::shared_ptr<const SessionFacts> facts = nullptr);
};

} // namespace tallowick
