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

#include <memory>
#include <string>

namespace tallowick::test {

class VirtualDisplay {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        bool windowManager = false;
    };

    explicit VirtualDisplay(Options options);
    VirtualDisplay() : VirtualDisplay(Options{}) {}
    ~VirtualDisplay();

    // Whether the server (and the window manager, when asked for) came up.
    bool ok() const { return ok_; }
    // ":<number>", the value for DISPLAY.
    const std::string& name() const { return name_; }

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
