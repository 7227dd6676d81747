#pragma once

// Inhibitions taken through org.freedesktop.ScreenSaver, the route of
// video players, browsers and meeting programs on KDE and most desktops
// other than GNOME. The interface has no call that lists them, and the
// services behind it (KDE's screen locker, GNOME's settings daemon,
// light-locker, xscreensaver) keep their lists to themselves; so the agent
// watches the session bus for the calls: an Inhibit answered with a cookie
// holds until UnInhibit of that cookie, or until its caller leaves the bus
// (every implementation drops it then), or until the service changes hands.
//
// Watching needs a connection of its own turned into a monitor
// (org.freedesktop.DBus.Monitoring.BecomeMonitor), which a bus allows for
// connections of its own user; it sees only the inhibiting calls and their
// answers. Inhibitions taken before the agent started are not seen.
//
// The record is kept on GDBus's worker thread and read from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

class ScreenSaverInhibitions {
public:
    // One inhibition: who took it (its unique bus name) and the program
    // name it gave.
    struct Holder {
        std::string busName;
        std::string applicationName;
        bool operator==(const Holder&) const = default;
    };

    // Starts watching the bus at `address` (none: the session bus named by
    // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). Never fails: a
    // bus that cannot be watched leaves the record empty and watching()
    // false.
    explicit ScreenSaverInhibitions(std::optional<std::string> address = std::nullopt);
    ~ScreenSaverInhibitions();
    ScreenSaverInhibitions(const ScreenSaverInhibitions&) = delete;
    ScreenSaverInhibitions& operator=(const ScreenSaverInhibitions&) = delete;

    bool watching() const;

    // The inhibitions held now, oldest first.
    std::vector<Holder> holders() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace tallowick
