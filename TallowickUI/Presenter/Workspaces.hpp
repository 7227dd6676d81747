#pragma once

// The workspaces (virtual desktops) of an X11 window manager. A dialog is
// put on every workspace before it is shown, so that switching to another
// one never hides it. Off X11 there is nothing to do, and without a window
// manager that keeps workspaces every shown window is in view.

#include <initializer_list>

class QWindow;

namespace tallowick {

class Workspaces {
public:
    // Asks the window manager to keep the window on every workspace: all
    // desktops as its desktop, and the sticky state. Call before the window
    // is first shown; a window manager reads both when it takes the window
    // in.
    static void showOnEvery(QWindow& window);

    // Asks the window manager for the states of a shown window (EWMH
    // _NET_WM_STATE names: "_NET_WM_STATE_FULLSCREEN", ...), as a request
    // of the window's program. Qt writes the states it knows of as it maps
    // a window, in place of any set before (the sticky state of
    // showOnEvery, and in Qt 6.4 the full-screen state a window was given
    // before it was shown), so they are asked for once it is shown.
    static void requestStates(QWindow& window, std::initializer_list<const char*> states);

    // Whether the window is on the workspace in view, as the X server says
    // now (see PresentationPlan::onActiveWorkspace); off X11, whether it is
    // shown.
    static bool isOnActive(QWindow& window);
};

} // namespace tallowick
