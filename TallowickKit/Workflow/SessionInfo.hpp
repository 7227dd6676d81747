#pragma once

#include "TallowickKit/Platform/LoginSessions.hpp"
#include "TallowickKit/Platform/MachineRoots.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tallowick {

// The user at the console: the user of logind's active session on seat0,
// when that session is an ordinary user session.
struct ConsoleUser {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool operator==(const ConsoleUser&) const = default;
};

// The machine's part of the template values, as read from its files (the
// kernel's host name is asked for each time a name is wanted).
struct MachineValues {
    std::optional<std::string> prettyHostname;
    std::string osVersion;
    std::string serial;
    bool operator==(const MachineValues&) const = default;
};

// Machine and user facts the daemon and the system probe share. Every call
// reads afresh; nothing is cached (the daemon keeps its own copy current,
// tallowickd/SessionFacts). The roots exist for tests; callers leave them
// out.
class SessionInfo {
public:
    // None at the login window (a "greeter" session), when no one is logged
    // in, without logind, and when the user has no database entry.
    static std::optional<ConsoleUser> consoleUser();

    static std::optional<std::string> userName(uint32_t uid);
    static std::optional<std::string> fullName(uint32_t uid);
    static std::optional<std::string> homeDirectory(uint32_t uid);

    // PRETTY_HOSTNAME of machine-info, else the host name, else "Mac".
    static std::string computerName(const MachineRoots& roots = MachineRoots::live());
    static std::string serialNumber(const MachineRoots& roots = MachineRoots::live());
    static std::string bootSessionUUID(const MachineRoots& roots = MachineRoots::live());
    static std::string osVersion(const MachineRoots& roots = MachineRoots::live());

    // The values dialog templates may use: "computer.name", "os.version",
    // "serial", and with a user "user.shortName" and "user.fullName".
    static std::map<std::string, std::string> templateContext(std::optional<uint32_t> uid,
                                                              const MachineRoots& roots = MachineRoots::live());
    // The same from facts read before: the machine's values and, with a
    // user, that user's database entry (none: no entry).
    static std::map<std::string, std::string> templateContext(const MachineValues& machine,
                                                              std::optional<uint32_t> uid,
                                                              const std::optional<UserEntry>& entry);

    // The files behind the machine's values, read now.
    static MachineValues machineValues(const MachineRoots& roots = MachineRoots::live());
    // PRETTY_HOSTNAME when known, else the host name, else "Mac".
    static std::string computerName(const std::optional<std::string>& prettyHostname);
    // The console user a logind seat session and a user entry make; none for
    // anything but a user session of a valid, named user.
    static std::optional<ConsoleUser> consoleUserOf(const std::optional<SeatSession>& session,
                                                    const std::optional<UserEntry>& entry);
};

} // namespace tallowick

template <>
struct std::hash<tallowick::ConsoleUser> {
    std::size_t operator()(const tallowick::ConsoleUser& user) const noexcept;
};
