/*
 * Answers questions about the console user and the machine by reading live sources on each call:
 * logind's seat0 session, the user database, and machine files under the given roots. The reading
 * methods pass what they found to the pure overloads (consoleUserOf, computerName from a pretty
 * host name, templateContext from MachineValues), which hold every rule about what counts and what
 * falls back. Tests can call those overloads with prepared facts.
 */
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/Platform/LoginSessions.hpp"
#include "TallowickKit/Platform/MachineFacts.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"

namespace tallowick {

std::optional<ConsoleUser> SessionInfo::consoleUser() {
    auto session = activeSessionOfSeat0();
    // The class is checked before the user lookup, so a greeter or background session costs no
    // database query; consoleUserOf repeats the check for callers that pass their own facts.
    if (!session || session->sessionClass != "user") return std::nullopt;
    return consoleUserOf(session, lookupUser(session->uid));
}

std::optional<ConsoleUser> SessionInfo::consoleUserOf(const std::optional<SeatSession>& session,
                                                      const std::optional<UserEntry>& entry) {
    // A greeter holds seat0 at the login window; lock screens and background
    // sessions are no one at the console either.
    if (!session || session->sessionClass != "user") return std::nullopt;
    // An entry for a uid other than the session's, an empty name, "loginwindow" or a name that is
    // not valid UTF-8 yields no console user, so a mismatched lookup cannot name the wrong person.
    if (!entry || entry->uid != session->uid || entry->name.empty() || entry->name == "loginwindow" ||
        !isValidUtf8(entry->name))
        return std::nullopt;
    return ConsoleUser{entry->name, entry->uid, entry->gid};
}

std::optional<std::string> SessionInfo::userName(uint32_t uid) {
    auto entry = lookupUser(uid);
    if (!entry) return std::nullopt;
    // None means the uid has no entry; an entry whose name is not valid UTF-8 gives an empty
    // string instead, so callers can tell the two cases apart.
    return isValidUtf8(entry->name) ? entry->name : std::string();
}

std::optional<std::string> SessionInfo::fullName(uint32_t uid) {
    auto entry = lookupUser(uid);
    if (!entry) return std::nullopt;
    return fullNameFromGecos(entry->gecos);
}

std::optional<std::string> SessionInfo::homeDirectory(uint32_t uid) {
    auto entry = lookupUser(uid);
    if (!entry) return std::nullopt;
    return isValidUtf8(entry->home) ? entry->home : std::string();
}

std::string SessionInfo::computerName(const MachineRoots& roots) { return computerName(readPrettyHostname(roots.etc)); }

std::string SessionInfo::computerName(const std::optional<std::string>& prettyHostname) {
    // The pretty name wins even when it is empty text, since only its absence falls through to the
    // kernel host name and then to "Mac".
    if (prettyHostname) return *prettyHostname;
    if (auto host = kernelHostName()) return *host;
    return "Mac";
}

MachineValues SessionInfo::machineValues(const MachineRoots& roots) {
    return MachineValues{readPrettyHostname(roots.etc), osVersion(roots), serialNumber(roots)};
}

std::string SessionInfo::serialNumber(const MachineRoots& roots) { return readProductSerial(roots.sys); }

std::string SessionInfo::bootSessionUUID(const MachineRoots& roots) { return readBootId(roots.proc); }

std::string SessionInfo::osVersion(const MachineRoots& roots) { return readOsVersion(roots.etc); }

std::map<std::string, std::string> SessionInfo::templateContext(std::optional<uint32_t> uid,
                                                                const MachineRoots& roots) {
    std::optional<UserEntry> entry;
    if (uid) entry = lookupUser(*uid);
    return templateContext(machineValues(roots), uid, entry);
}

std::map<std::string, std::string> SessionInfo::templateContext(const MachineValues& machine,
                                                                std::optional<uint32_t> uid,
                                                                const std::optional<UserEntry>& entry) {
    std::map<std::string, std::string> values{
        {"computer.name", computerName(machine.prettyHostname)},
        {"os.version", machine.osVersion},
        {"serial", machine.serial},
    };
    // Without a uid the context holds only the three machine keys, not even empty user keys.
    if (!uid) return values;
    // A uid with no entry still gets both user keys, as empty text; when the GECOS field yields no
    // full name, user.fullName repeats the short name, so name "ana" with no full name gives "ana"
    // for both.
    std::string shortName = entry && isValidUtf8(entry->name) ? entry->name : std::string();
    std::optional<std::string> full = entry ? fullNameFromGecos(entry->gecos) : std::nullopt;
    values["user.shortName"] = shortName;
    values["user.fullName"] = full ? *full : shortName;
    return values;
}

} // namespace tallowick

// Name, uid and gid are folded in that order into one running seed, so users equal under the
// defaulted operator== always hash alike.
std::size_t std::hash<tallowick::ConsoleUser>::operator()(const tallowick::ConsoleUser& user) const noexcept {
    std::size_t seed = std::hash<std::string>{}(user.name);
    seed ^= std::hash<uint32_t>{}(user.uid) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<uint32_t>{}(user.gid) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
