/*
 * Opens an rtnetlink socket subscribed to link, address and route changes and hands it to a
 * DescriptorWatch together with drain and onActivity. drain reads messages only to empty the
 * socket and discards what they say; its result tells whether there was any activity to report.
 */
#include "TallowickKit/Platform/NetworkChangeMonitor.hpp"

#include "TallowickKit/System/UniqueFd.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tallowick {

namespace {

// Reads every message the socket has ready without blocking; whether there
// was anything (or an overflow) to report.
bool drain(int fd)
{
    std::array<char, 16384> buffer;
    bool activity = false;
    for (;;) {
        // MSG_DONTWAIT keeps recv from blocking. The loop ends only when recv has nothing more: 0,
        // or an error such as EAGAIN, returns the result so far.
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            activity = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // ENOBUFS: the kernel dropped messages; what they said is unknown.
        if (got < 0 && errno == ENOBUFS) {
            activity = true;
            continue;
        }
        return activity;
    }
}

} // namespace

std::unique_ptr<NetworkChangeMonitor> NetworkChangeMonitor::open(asio::any_io_executor executor,
                                                                 std::function<void()> onActivity, std::string* error)
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // A failed socket call leaves fd empty, so one test covers both failures, and errno still
    // names the call that failed.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error)
            *error = std::strerror(errno);
        return nullptr;
    }
    auto watch = std::make_unique<DescriptorWatch>(std::move(executor), std::move(fd), drain, std::move(onActivity));
    return std::unique_ptr<NetworkChangeMonitor>(new NetworkChangeMonitor(std::move(watch)));
}

} // namespace tallowick
