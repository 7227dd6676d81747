#pragma once

// Takes accessibility on and off with the desktop, for a process that shows
// views (the agent, the preview, the status app).
//
// Qt 6.4's AT-SPI bridge asks org.a11y.Status once, when the accessibility
// bus launcher is first seen, and never again: a screen reader started after
// the program would find none of its windows. Here an
// AccessibilityStatusWatcher follows the status, and each change makes the
// bridge ask again, which connects it to the accessibility bus (or takes it
// off) exactly as at start. What the bridge reports is also completed with
// the required state of form fields (AccessibleViews), which Qt's states
// cannot carry.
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
