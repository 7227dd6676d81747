#pragma once

// What the window system tells of the person at the keyboard, and how a
// dialog takes the keyboard from the window they were using.
//
// A dialog does not take the keyboard while the person is typing elsewhere:
// it waits until the keyboard has been quiet (KeyHold), and what is typed
// meanwhile goes on reaching the window it was meant for. On X11 the server
// says how long no key (nor the pointer) has been touched anywhere: its
// IDLETIME counter (the XSync extension, which every X server has). Taking
// the keyboard then is an activation stamped with the server's time now
// (SERVERTIME): a window manager refuses one older than the person's last
// key in another window, and the toolkit's own stamp is that of the last
// event its windows saw, which can be long past.
//
// On a Wayland session (Xwayland's windows included) the X server sees only
// what is typed into X11 programs, so its counter is never read there: the
// compositor is asked instead, where it tells: through the Wayland
// idle-notify protocol (KWin; WaylandIdle), or GNOME's mutter through its
// IdleMonitor on the session bus. Where it does not, nothing is known: the
// dialog sees only the keys that reach its own windows, and asks for the
// person's attention rather than taking the keyboard.

#include <chrono>
#include <optional>

class QDBusConnection;
class QWindow;

namespace tallowick {

class DesktopInput {
public:
    // How long the person has not pressed a key or moved the pointer on
    // the whole desktop; none when nothing says. Without a desktop (Qt's
    // offscreen platform), the longest time: no other window takes keys.
    static std::optional<std::chrono::milliseconds> idleTime();

    // Whether the session is a Wayland one (WAYLAND_DISPLAY, or
    // XDG_SESSION_TYPE=wayland), whichever platform the toolkit uses.
    static bool waylandSession();
    // What a Wayland compositor on `bus` says of the same: mutter's
    // org.gnome.Mutter.IdleMonitor (GetIdletime); none when nothing there
    // answers it.
    static std::optional<std::chrono::milliseconds> compositorIdleTime(const QDBusConnection& bus);

    // Gives the window the keyboard now: through the window manager when
    // there is one (_NET_ACTIVE_WINDOW, as a request of the window's
    // program), else as the server's input focus.
    static void activate(QWindow& window);
};

} // namespace tallowick
