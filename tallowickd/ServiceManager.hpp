#pragma once

// What the daemon and systemd tell each other about its life: the listening
// socket that the socket unit holds across restarts and hands to each new
// daemon, and the readiness that a unit of Type=notify waits for, so that
// `systemctl start` and `restart` return once clients are served. Neither
// exists in development mode or outside systemd; both calls are harmless
// there.

#include "TallowickKit/Logging/Log.hpp"

#include <filesystem>

namespace tallowick {

struct ServiceManager {
    ServiceManager() = delete;

    // The socket systemd passed that listens at `path`, to be taken over;
    // -1 when none was passed. Any other descriptor passed is logged and
    // closed. Takes them out of the environment either way.
    static int listeningSocket(const std::filesystem::path& path, Log& log);

    // Tells systemd that the daemon accepts clients.
    static void ready();
};

} // namespace tallowick
