#include "tallowickd/EnginePlatform.hpp"

namespace tallowick {

EnginePlatform EnginePlatform::live()
{
    EnginePlatform platform;
    platform.clock = &SystemClock::shared();
    platform.consoleUser = [] { return SessionInfo::consoleUser(); };
    platform.bootSessionUUID = [] { return SessionInfo::bootSessionUUID(); };
    platform.sessionOfProcess = [](pid_t pid) { return tallowick::sessionOfProcess(pid); };
    platform.userName = [](std::uint32_t uid) { return SessionInfo::userName(uid); };
    return platform;
}

} // namespace tallowick
