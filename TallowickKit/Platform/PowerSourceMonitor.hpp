#pragma once

// Tells when a power supply may have changed: a udev monitor of the
// power_supply subsystem (AC plugged or pulled, battery charge reports). It
// says only that something happened; whether the machine now runs on
// battery is for the caller to read (PowerInfo::current). udev stays silent
// where sysfs is not the kernel's (a container, a bind-mounted tree), so the
// caller also reads on a slow poll.
//
// The callback runs on the executor, once per batch of device events.
// Destroying the monitor closes it; no callback comes after that.

#include "TallowickKit/Platform/DescriptorWatch.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tallowick {

class PowerSourceMonitor {
public:
    // The monitor, or none with `error` set when udev cannot be reached.
    static std::unique_ptr<PowerSourceMonitor> open(asio::any_io_executor executor, std::function<void()> onActivity,
                                                    std::string* error = nullptr);
    // Whether udev's daemon runs here (its control socket exists), so that
    // the monitor hears of power supply changes; in a container it does not.
    static bool udevRuns(const std::string& runRoot = "/run");
    PowerSourceMonitor(const PowerSourceMonitor&) = delete;
    PowerSourceMonitor& operator=(const PowerSourceMonitor&) = delete;

private:
    explicit PowerSourceMonitor(std::unique_ptr<DescriptorWatch> watch) : watch_(std::move(watch)) {}
    std::unique_ptr<DescriptorWatch> watch_;
};

} // namespace tallowick
