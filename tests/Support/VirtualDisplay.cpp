#include "Support/VirtualDisplay.hpp"

#include "Support/Polling.hpp"

#include <stdexcept>
#include <thread>

namespace tallowick::test {

VirtualDisplay::VirtualDisplay(Options options) {
    // With many tests starting displays at once, a server or a window
    // manager now and then fails to come up; a fresh start then succeeds.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt)
        ok_ = start(options);
}

bool VirtualDisplay::start(const Options& options) {
    windowManager_.reset();
    server_.reset();
    name_.clear();
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    try {
        // -displayfd 1: the server picks a free number and writes it to its
        // standard output once it accepts clients.
        // -noreset: by default the server resets when its last client
        // leaves, and a client that connects meanwhile is turned away. The
        // clients that look at the display (xprop waiting for the window
        // manager, xrandr setting monitors, xdotool) come and go while the
        // window manager and the programs under test connect: one of them
        // leaving first would make the other fail to open the display.
        std::vector<std::string> arguments{"-displayfd", "1", "-screen", "0", screen,
                                           "-nolisten", "tcp", "-noreset"};
        server_ = std::make_unique<BackgroundProcess>("Xvfb", arguments);
    } catch (const std::runtime_error&) {
        return false;
    }
    auto number = server_->readLine(std::chrono::seconds(30));
    if (!number || number->empty()) {
        server_.reset();
        return false;
    }
    name_ = ":" + *number;
    int monitor = 0;
    for (const Monitor& m : options.monitors) {
        // Size in pixels and (nominal) millimetres, position.
        const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                                     std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                                     std::to_string(m.x) + "+" + std::to_string(m.y);
        // The first takes over the screen's one output (and so replaces
        // the monitor the server made of it); the others have none.
        const std::string output = monitor == 0 ? "screen" : "none";
        if (run("xrandr", {"--setmonitor", "monitor-" + std::to_string(++monitor), geometry, output}).status != 0) {
            server_.reset();
            return false;
        }
    }
    if (!options.windowManager)
        return true;
    BackgroundProcess::Options wmOptions;
    wmOptions.extraEnvironment = {"DISPLAY=" + name_};
    try {
        windowManager_ = std::make_unique<BackgroundProcess>(
            "openbox", std::vector<std::string>{"--sm-disable"}, wmOptions);
    } catch (const std::runtime_error&) {
        server_.reset();
        return false;
    }
    // Managing once it names itself on the root window.
    ChildOptions query;
    query.extraEnvironment = {"DISPLAY=" + name_};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && windowManager_->running()) {
        ChildResult check = runChild(findProgram("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}, query);
        if (check.status == 0 && check.out.find("window id") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    windowManager_.reset();
    server_.reset();
    return false;
}

ChildResult VirtualDisplay::run(const std::string& program, const std::vector<std::string>& arguments,
                                std::chrono::seconds limit) const {
    ChildOptions options;
    options.extraEnvironment = {"DISPLAY=" + name_};
    std::vector<std::string> command{"-k", "5", std::to_string(limit.count()), findProgram(program)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runChild(findProgram("timeout"), command, options);
}

bool VirtualDisplay::windowShown(const std::string& pattern) const {
    return xdotool({"search", "--onlyvisible", "--name", pattern}, std::chrono::seconds(10)).status == 0;
}

std::string VirtualDisplay::waitForWindow(const std::string& pattern, std::chrono::seconds limit) const {
    std::string window;
    waitUntil(
        [&] {
            const ChildResult found = xdotool({"search", "--onlyvisible", "--name", pattern}, std::chrono::seconds(10));
            window = found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
            if (window.empty()) // not a process start every 20 ms on a busy machine
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return !window.empty();
        },
        limit);
    return window;
}

bool VirtualDisplay::waitUntilActive(const std::string& window, std::chrono::seconds limit) const {
    return waitUntil(
        [&] {
            // getactivewindow fails where no window manager names the
            // active window; the focus is then the server's own.
            ChildResult active = xdotool({"getactivewindow"}, std::chrono::seconds(10));
            if (active.status != 0)
                active = xdotool({"getwindowfocus"}, std::chrono::seconds(10));
            if (active.status == 0 && active.out.substr(0, active.out.find('\n')) == window)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        },
        limit);
}

bool VirtualDisplay::press(const std::string& window, const std::string& key, std::chrono::seconds limit) const {
    return waitUntilActive(window, limit) && pressKey(key);
}

bool VirtualDisplay::focus(const std::string& window) const {
    return xdotool({"windowfocus", window}, std::chrono::seconds(10)).status == 0;
}

bool VirtualDisplay::pressKey(const std::string& key) const {
    // No window named: sent to a named window, the release of a key that
    // closed it would go to a window that is gone (xdotool then fails with
    // BadWindow), and the server would hold the key down.
    return xdotool({"key", key}, std::chrono::seconds(10)).status == 0;
}

VirtualDisplay::~VirtualDisplay() {
    // The window manager first: it would complain about the lost display.
    windowManager_.reset();
    server_.reset();
}

} // namespace tallowick::test
