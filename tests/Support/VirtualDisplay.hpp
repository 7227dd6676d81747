#pragma once

// An X display of the test's own: Xvfb on a display number it picks itself
// (-displayfd), so tests running side by side never collide, optionally with
// openbox as window manager where EWMH matters (activation, full screen,
// closing through the window manager).
//
//     VirtualDisplay display({.windowManager = true});
//     ASSERT_TRUE(display.ok());
//     options.extraEnvironment.push_back("DISPLAY=" + display.name());

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

class VirtualDisplay {
public:
    // A part of the screen that the server reports as a monitor of its
    // own (RandR 1.5, as `xrandr --setmonitor` makes one; Xinerama heads
    // follow them).
    struct Monitor {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    struct Options {
        int width = 1280;
        int height = 800;
        bool windowManager = false;
        // Monitors in place of the one the screen is; set before the window
        // manager starts. Empty: one monitor, the screen.
        std::vector<Monitor> monitors = {};
    };

    explicit VirtualDisplay(Options options);
    VirtualDisplay() : VirtualDisplay(Options{}) {}
    ~VirtualDisplay();

    // Whether the server (and the window manager, when asked for) came up.
    bool ok() const { return ok_; }
    // ":<number>", the value for DISPLAY.
    const std::string& name() const { return name_; }

    // Looking at and typing into windows, as a user would, through xdotool.
    // A window's `pattern` is a regular expression on its name, as xdotool
    // takes it.

    // An X client (xdotool, wmctrl, xwininfo, ...) on this display, ended
    // after `limit`.
    ChildResult run(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::seconds limit = std::chrono::seconds(30)) const;
    ChildResult xdotool(const std::vector<std::string>& arguments,
                        std::chrono::seconds limit = std::chrono::seconds(30)) const {
        return run("xdotool", arguments, limit);
    }
    // Whether a visible window's name matches now.
    bool windowShown(const std::string& pattern) const;
    // The id of a visible window whose name matches, once one is mapped;
    // empty when none comes in time. (xdotool's own waiting search gives up
    // at the X error of a window that goes away while it looks, as a
    // program's start-up windows do, so the search is asked again.)
    std::string waitForWindow(const std::string& pattern,
                              std::chrono::seconds limit = std::chrono::seconds(120)) const;
    // Waits until `window` has the keyboard: the active one, as the window
    // manager sets it, or on a display without one the X server's focus.
    // False when it does not come to it in time. Nothing is touched
    // meanwhile: a dialog takes the keyboard by itself once the keyboard
    // has been left alone for a moment after it appeared, and any key or
    // pointer move, wherever it goes, starts that moment again.
    bool waitUntilActive(const std::string& window,
                         std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // Presses `key` as a person answers a window: once the window has the
    // keyboard (waitUntilActive), wherever the keyboard is. False when the
    // window does not take the keyboard in time (the key is then not sent)
    // or the key could not be pressed (see pressKey).
    bool press(const std::string& window, const std::string& key,
               std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // Gives `window` the keyboard, as the X server's focus; for a display
    // without the window manager, whose activation does that otherwise.
    // False when the server refuses (a window not yet mapped).
    bool focus(const std::string& window) const;
    // Presses and releases `key` with the X server's test extension: it
    // goes wherever the keyboard is, as a person's key would. What it does
    // is the caller's to judge: a key that closes its window leaves
    // nothing for xdotool to report on.
    bool pressKey(const std::string& key) const;

private:
    // One try at the server and the window manager; false leaves nothing
    // running.
    bool start(const Options& options);

    std::unique_ptr<BackgroundProcess> server_;
    std::unique_ptr<BackgroundProcess> windowManager_;
    std::string name_;
    bool ok_ = false;
};

} // namespace tallowick::test
