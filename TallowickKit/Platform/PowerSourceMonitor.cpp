/*
 * Watches udev's power_supply events. open builds a udev context and monitor, duplicates the
 * monitor's descriptor for a DescriptorWatch, and gives the watch a drain that receives and frees
 * every pending device; onActivity goes to the watch as well. The UdevMonitor is shared with the
 * drain lambda, so the context and the monitor stay alive as long as the watch holds the drain.
 * udevRuns is a separate check that needs no monitor.
 */
#include "TallowickKit/Platform/PowerSourceMonitor.hpp"

#include "TallowickKit/System/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <libudev.h>

#include <cerrno>
#include <cstring>

namespace tallowick {

namespace {

// The udev context and its monitor, shared by the watch's drain.
struct UdevMonitor {
    UdevMonitor() = default;
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;
    // Releases in reverse order of creation, the monitor before the context it was made from.
    // Either may be null when open failed partway.
    ~UdevMonitor()
    {
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
    }
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
};

} // namespace

bool PowerSourceMonitor::udevRuns(const std::string& runRoot)
{
    return ::access((runRoot + "/udev/control").c_str(), F_OK) == 0;
}

std::unique_ptr<PowerSourceMonitor> PowerSourceMonitor::open(asio::any_io_executor executor,
                                                             std::function<void()> onActivity, std::string* error)
{
    auto fail = [error](const char* what) -> std::unique_ptr<PowerSourceMonitor> {
        if (error)
            *error = std::string(what) + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return nullptr;
    };
    auto udev = std::make_shared<UdevMonitor>();
    // Cleared so that fail appends strerror only when a failed call actually set errno.
    errno = 0;
    udev->context = udev_new();
    if (!udev->context)
        return fail("udev_new failed");
    udev->monitor = udev_monitor_new_from_netlink(udev->context, "udev");
    if (!udev->monitor)
        return fail("no udev monitor");
    if (udev_monitor_filter_add_match_subsystem_devtype(udev->monitor, "power_supply", nullptr) < 0 ||
        udev_monitor_enable_receiving(udev->monitor) < 0)
        return fail("cannot receive udev events");
    // The monitor keeps its own descriptor; the watch waits on a duplicate.
    UniqueFd fd(::fcntl(udev_monitor_get_fd(udev->monitor), F_DUPFD_CLOEXEC, 3));
    // fcntl took the lowest free descriptor at or above 3, with close-on-exec set; when it fails,
    // fd is empty.
    if (!fd)
        return fail("no udev descriptor");
    // The descriptor argument is unused: events are read through the monitor, whose socket is the
    // one the duplicate refers to.
    auto drain = [udev](int) {
        bool activity = false;
        // The monitor's socket is non-blocking: this ends when it is empty.
        while (udev_device* device = udev_monitor_receive_device(udev->monitor)) {
            udev_device_unref(device);
            activity = true;
        }
        return activity;
    };
    auto watch = std::make_unique<DescriptorWatch>(std::move(executor), std::move(fd), std::move(drain),
                                                   std::move(onActivity));
    return std::unique_ptr<PowerSourceMonitor>(new PowerSourceMonitor(std::move(watch)));
}

} // namespace tallowick
