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
// Off X11 (a Wayland session) nothing is known: the dialog sees only the
// keys that reach its own windows, and activates as the toolkit does.

#include <chrono>
#include <optional>

class QWindow;

namespace tallowick {

class DesktopInput {
public:
    // How long the person has not pressed a key or moved the pointer on
    // the whole display; none off X11 or when the server does not say.
    static std::optional<std::chrono::milliseconds> idleTime();

    // Gives the window the keyboard now: through the window manager when
    // there is one (_NET_ACTIVE_WINDOW, as a request of the window's
    // program), else as the server's input focus.
    static void activate(QWindow& window);
};

} // namespace tallowick
