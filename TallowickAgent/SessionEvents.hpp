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

    // Reads the name of the Wi-Fi network the computer is on now, without
    // waiting: `done` gets it on the main thread, later or before this
    // returns; none without one (no Wi-Fi device, not connected, no network
    // manager or one that did not answer in time).
    virtual void currentSSID(std::function<void(std::optional<std::string> name)> done) = 0;
};

} // namespace tallowick
