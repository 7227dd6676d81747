#pragma once

// Inhibitions taken through org.freedesktop.ScreenSaver, the route of
// video players, browsers and meeting programs on KDE and most desktops
// other than GNOME. The interface has no call that lists them, and the
// services behind it (KDE's screen locker, GNOME's settings daemon,
// light-locker, xscreensaver) keep their lists to themselves; so the agent
// watches the session bus for the calls: an Inhibit sent to the service and
// answered with a cookie holds until its caller's own UnInhibit of that
// cookie is answered, or until its caller leaves the bus (every
// implementation drops it then), or until the service changes hands. Calls
// sent to any other name, refused calls and other callers' UnInhibits
// change nothing.
//
// Watching needs a connection of its own turned into a monitor
// (org.freedesktop.DBus.Monitoring.BecomeMonitor), which a bus allows for
// connections of its own user; it sees only the inhibiting calls and their
// answers. Inhibitions taken before the agent started are not seen.
//
// A monitor may not send anything, so a second connection asks the bus for
// the process behind each inhibiting caller as soon as its call is seen;
// reading the record never calls the bus. The record is kept on GDBus's
// worker thread and read from any thread.
//
// Connecting and the bus's answers to the start-up questions are waited for
// on a thread of the watch's own, so that a bus that does not answer holds
// up nobody: the watch is made at once and watches once the bus has
// answered. Destroying the watch never waits for that thread: it gives up
// the waits it can, and leaves the thread the one it cannot (GDBus's own
// first call to a new connection, which waits up to 25 s for a bus that
// stopped after letting the connection in); the thread then ends by itself
// and closes its connections.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick {

class ScreenSaverInhibitions {
public:
    // One inhibition: who took it (its unique bus name), the program name
    // it gave, and the process behind that connection once the bus has told
    // (none before, or when the bus could not tell).
    struct Holder {
        std::string busName;
        std::string applicationName;
        std::optional<pid_t> pid;
        bool operator==(const Holder&) const = default;
    };

    // Calls to the service still waiting for their answer are remembered up
    // to this many; the oldest is forgotten first.
    static constexpr std::size_t callsAwaitingAnswerLimit = 256;

    // Starts watching the bus at `address` (none: the session bus named by
    // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) without waiting
    // for it. Never fails: a bus that cannot be watched leaves the record
    // empty and watching() false.
    explicit ScreenSaverInhibitions(std::optional<std::string> address = std::nullopt);
    ~ScreenSaverInhibitions();
    ScreenSaverInhibitions(const ScreenSaverInhibitions&) = delete;
    ScreenSaverInhibitions& operator=(const ScreenSaverInhibitions&) = delete;

    // Whether the bus has made the watch a monitor; false until then.
    bool watching() const;

    // The inhibitions held now, oldest first.
    std::vector<Holder> holders() const;

    // How many Inhibit and UnInhibit calls to the service wait for their
    // answer now.
    std::size_t callsAwaitingAnswer() const;

    struct State;
    struct Connection;

private:
    std::shared_ptr<State> state_;
    // Shared with the thread that connects and asks the start-up questions,
    // which may outlive the watch.
    std::shared_ptr<Connection> connection_;
};

} // namespace tallowick
