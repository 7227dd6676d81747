#pragma once

// Takes accessibility on and off with the desktop, for a process that shows
// views (the agent, the preview, the status app).
//
// Qt 6.4's AT-SPI bridge asks org.a11y.Status once, when the accessibility
// bus launcher is first seen, and never again: a screen reader started after
// the program would find none of its windows. Where the session published
// the bus on the X root window at login (as desktops do), the bridge even
// connects at once, takes itself for switched on and never joins. Here an
// AccessibilityStatusWatcher follows the status, and the bridge is switched
// on and off with it: it joins (connecting first when it has not yet) and
// says the window on screen, or stops telling the bus anything. What the
// bridge reports is also completed: the required state of form fields
// (AccessibleViews), which Qt's states cannot carry, and the text of a
// changed name or description, where Qt 6.4 sends the element instead.
//
// Both reach into the bridge's private parts, as Qt 6.4.2 lays them out; the
// package pins the version, and without an AT-SPI bridge (the offscreen
// platform, QT_ACCESSIBILITY=0) nothing here does anything.

namespace tallowick {

class DesktopAccessibility {
public:
    // Follows the session bus from now on. Main thread, after the
    // application object exists; idempotent.
    static void follow();
    // Waits until everything the bridge has sent (a screen reader's answer
    // to the action that ended a dialog) has left the program: for a
    // program about to end. Nothing without a bridge on the bus.
    static void flush();
};

} // namespace tallowick
