#pragma once

// The scene of the benchmarks of the real agent: the tests' harness (the
// real daemon in development mode in a private mount namespace, the real
// agent as the console user alice with a session bus of her own) on an Xvfb
// display of its own without a window manager, watched for windows mapped.

#include "MapWatcher.hpp"

#include "Support/DaemonHarness.hpp"
#include "Support/VirtualDisplay.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct AgentScene {
    tallowick::test::VirtualDisplay display;
    tallowick::test::DaemonHarness daemon;
    std::unique_ptr<tallowick::test::PrivateBus> bus;
    std::unique_ptr<tallowick::test::AgentProcess> agent;
    std::unique_ptr<MapWatcher> watcher;

    AgentScene()
    {
        if (!display.ok())
            throw std::runtime_error("no display");
        // No grace period after the agent starts.
        daemon.writePreferences(
            "com.copperfen.Tallowick.plist",
            tallowick::toPlist(tallowick::parseJSON(R"({"Settings": {"LoginGracePeriodSeconds": 0}})"),
                               tallowick::PlistFormat::xml));
        daemon.start();
        bus = daemon.userBus(1001);
        agent = daemon.startAgent(display, *bus);
        if (!daemon.waitForLog("Agent connected: aqua uid=1001", std::chrono::seconds(60)))
            throw std::runtime_error("the agent did not register: " + agent->log());
        watcher = std::make_unique<MapWatcher>(display.name());
    }

    // The setpriv arguments that run `command` as alice beside the agent.
    std::vector<std::string> asAlice(const std::vector<std::string>& command)
    {
        std::vector<std::string> arguments{"--reuid", "1001", "--regid", "1001", "--clear-groups", "/usr/bin/env",
                                           "DISPLAY=" + display.name(), "HOME=" + daemon.userHome(1001).string(),
                                           "XDG_RUNTIME_DIR=" + daemon.runtime(1001).string(),
                                           "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "NO_AT_BRIDGE=1"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }

    // Presses Return in the window named `title` once it has the keyboard
    // (a dialog takes it once the keyboard has been quiet since it
    // appeared); false when it does not get it within `limit`.
    bool pressReturn(const std::string& title, std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!watcher->hasKeyboard(title)) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        tallowick::test::BackgroundProcess key("/usr/bin/env",
                                               {"DISPLAY=" + display.name(), "xdotool", "key", "Return"});
        key.waitFor(std::chrono::seconds(10));
        return true;
    }
};

} // namespace bench
