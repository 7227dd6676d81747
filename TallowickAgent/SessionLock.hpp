#pragma once

// One agent per session, however it was started: by the desktop from its
// autostart entry, by the user's systemd manager from the unit the autostart
// generator made of that entry, or from the agent's own user unit. Each
// takes the session's lock, a file in the user's private runtime folder
// ($XDG_RUNTIME_DIR/tallowick), before it connects; a second agent of the
// same session waits there, without a window or a connection, and takes
// over when the first ends. So an administrator may enable the user unit
// beside the autostart entry, and a session whose agent crashed is served
// again at once.
//
//     if (auto name = SessionLock::fileName(kind, session, display))
//         held = SessionLock::wait(folder, *name, [](pid_t holder) { ... });

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tallowick {

struct SessionLock {
    SessionLock() = delete;

    // The lock's file name for an agent of `kind`: named after the logind
    // session it serves, else after its display; none when neither is known
    // (nothing to tell two agents apart by).
    static std::optional<std::string> fileName(SessionKind kind, const std::optional<std::string>& sessionID,
                                               const std::optional<std::string>& display);

    // Takes the lock named `name` in `folder` and holds it while the
    // returned descriptor is open. When another process holds it, calls
    // `waiting` with that process's id (0 when unknown) and waits until the
    // lock is free. An empty descriptor when the lock cannot be made (the
    // agent then runs unguarded).
    static UniqueFd wait(const std::filesystem::path& folder, const std::string& name,
                         const std::function<void(pid_t holder)>& waiting);
};

} // namespace tallowick
