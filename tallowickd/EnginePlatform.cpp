/*
 * Builds the engine's platform for the real machine: each member is a lambda that forwards to the
 * session, boot-id and user-database calls.
 */
#include "tallowickd/EnginePlatform.hpp"

namespace tallowick {

EnginePlatform EnginePlatform::live(std::shared_ptr<const SessionFacts> facts)
{
    EnginePlatform platform;
    platform.clock = &SystemClock::shared();
    platform.consoleUser = [facts] {
        // Facts that watch the console answer from what they keep; with none, or facts that do not
        // watch it, the user is read on each call.
        return facts && facts->watchesConsole() ? facts->consoleUser() : SessionInfo::consoleUser();
    };
    platform.bootSessionUUID = [] { return SessionInfo::bootSessionUUID(); };
    platform.sessionOfProcess = [](pid_t pid) { return tallowick::sessionOfProcess(pid); };
    platform.graphicalSessionOfUser = [](std::uint32_t uid) { return tallowick::graphicalSessionOfUser(uid); };
    platform.userHasSession = [](std::uint32_t uid) { return tallowick::userHasSession(uid); };
    platform.sessionExists = [](const std::string& id) { return sessionByID(id).has_value(); };
    platform.userName = [](std::uint32_t uid) { return SessionInfo::userName(uid); };
    // Moved only after the console-user lambda has copied the pointer; if it were moved earlier,
    // that lambda would hold none.
    platform.facts = std::move(facts);
    return platform;
}

} // namespace tallowick
