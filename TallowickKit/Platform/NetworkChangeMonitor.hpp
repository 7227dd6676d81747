#pragma once

// Tells when the kernel's network configuration may have changed: an
// rtnetlink socket subscribed to links, IPv4 and IPv6 addresses and routes.
// It says only that something happened; what the path looks like now is for
// the caller to read (readNetworkPathSignature), once per burst:
//
//     auto monitor = NetworkChangeMonitor::open(executor, [] { ... });
//     if (!monitor) ... // no rtnetlink here: no network changes
//
// The callback runs on the executor, once for every batch of messages the
// socket had ready (a dropped-message overflow counts as activity too).
// Destroying the monitor closes the socket; no callback comes after that.

#include "TallowickKit/Platform/DescriptorWatch.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tallowick {

class NetworkChangeMonitor {
public:
    // The monitor, or none with `error` set when the socket cannot be opened
    // or bound (a sandbox without netlink).
    static std::unique_ptr<NetworkChangeMonitor> open(asio::any_io_executor executor, std::function<void()> onActivity,
                                                      std::string* error = nullptr);
    NetworkChangeMonitor(const NetworkChangeMonitor&) = delete;
    NetworkChangeMonitor& operator=(const NetworkChangeMonitor&) = delete;

private:
    explicit NetworkChangeMonitor(std::unique_ptr<DescriptorWatch> watch) : watch_(std::move(watch)) {}
    std::unique_ptr<DescriptorWatch> watch_;
};

} // namespace tallowick
