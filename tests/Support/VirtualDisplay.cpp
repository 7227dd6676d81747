#include "Support/VirtualDisplay.hpp"

#include "Support/ChildProcess.hpp"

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
        server_ = std::make_unique<BackgroundProcess>(
            "Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
    } catch (const std::runtime_error&) {
        return false;
    }
    auto number = server_->readLine(std::chrono::seconds(30));
    if (!number || number->empty()) {
        server_.reset();
        return false;
    }
    name_ = ":" + *number;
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

VirtualDisplay::~VirtualDisplay() {
    // The window manager first: it would complain about the lost display.
    windowManager_.reset();
    server_.reset();
}

} // namespace tallowick::test
