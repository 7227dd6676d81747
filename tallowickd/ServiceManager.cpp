/*
 * Takes over the listening socket that systemd passed to the daemon, and tells systemd through
 * sd_notify that the daemon is ready.
 */
#include "tallowickd/ServiceManager.hpp"

#include <systemd/sd-daemon.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tallowick {

int ServiceManager::listeningSocket(const std::filesystem::path& path, Log& log)
{
    const int passed = ::sd_listen_fds(1);
    int taken = -1;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
        // Only the first descriptor that is a listening Unix stream socket at path is kept; any
        // later match is closed like the rest.
        if (taken < 0 && ::sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0) {
            taken = fd;
            continue;
        }
        log.log(LogLevel::error, LogCategory::xpc,
                "Ignoring descriptor " + std::to_string(fd) + " from systemd: not a socket listening at " +
                    path.string());
        ::close(fd);
    }
    return taken;
}

void ServiceManager::ready()
{
    ::sd_notify(1, "READY=1");
}

} // namespace tallowick
