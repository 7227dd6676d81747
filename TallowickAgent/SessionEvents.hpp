#pragma once

// What happens in a user session that workflows react to: the screen being
// unlocked, the computer waking, an application being launched, and the
// Wi-Fi network's name. The agent reports them to the daemon; this
// interface is where it learns of them (DesktopSessionEvents on a Linux
// desktop, a stand-in in tests).

#include <functional>
#include <optional>
#include <string>

namespace tallowick {

class SessionEventSource {
public:
    struct Handlers {
        std::function<void()> unlocked;
        std::function<void()> woke;
        // The desktop-file ID of a launched application.
        std::function<void(std::string desktopID)> applicationLaunched;
    };

    virtual ~SessionEventSource() = default;

    // Starts watching; the handlers run on the main thread. Called once.
    virtual void start(Handlers handlers) = 0;

    // The name of the Wi-Fi network the computer is on now; none without
    // one (no Wi-Fi device, not connected, no network manager).
    virtual std::optional<std::string> currentSSID() = 0;
};

} // namespace tallowick
