/*
 * Starts the real daemon through DaemonHarness with this test's effective user at the console,
 * then starts the agent on the shared AT-SPI desktop's display and session bus and waits for the
 * daemon to log that the agent connected. Failures are stored in problem_ rather than thrown, so
 * callers check ok() and print problem(), with logs() adding the daemon's lines and the agent's
 * output. show() runs the command-line tool's show subcommand through setpriv in the background.
 */
#include "Support/Accessibility/AgentDesktop.hpp"

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"

#include <chrono>
#include <exception>
#include <string_view>

#include <unistd.h>

namespace tallowick::test {
namespace {

// Dialogs come at once: no grace period after the agent starts.
constexpr std::string_view preferences = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Settings</key><dict><key>LoginGracePeriodSeconds</key><integer>0</integer></dict></dict></plist>
)";

DaemonHarnessOptions atTheConsole() {
    DaemonHarnessOptions options;
    // The agent below runs with the same uid, so the daemon's awaited log line names this user.
    options.console = ConsoleSession{.id = "2", .uid = static_cast<unsigned>(::geteuid())};
    return options;
}

} // namespace

bool AgentDesktop::available() {
    // Each program must be executable by this process; DaemonHarness::available() covers the
    // harness itself.
    return DaemonHarness::available() && ::access(DaemonHarness::agentPath().c_str(), X_OK) == 0 &&
           ::access(cliPath().c_str(), X_OK) == 0 && ::access("/usr/bin/nsenter", X_OK) == 0;
}

AgentDesktop::AgentDesktop(std::vector<std::string> agentEnvironment) : daemon_(atTheConsole()) {
    const AtSpiDesktop& desktop = AtSpiDesktop::shared();
    // The shared desktop is built once per program, so a desktop that failed leaves every
    // AgentDesktop with its problem.
    if (!desktop.ok()) {
        problem_ = "no desktop: " + desktop.problem();
        return;
    }
    try {
        // Written before start(), so the zero grace period is in place from the daemon's start.
        daemon_.writePreferences("com.copperfen.Tallowick.plist", std::string(preferences));
        daemon_.start();
        // The desktop's display and session bus; the agent takes what it
        // would otherwise ask the system bus for from the same one (nothing
        // answers there: no logind, no NetworkManager).
        AgentOptions options{.uid = static_cast<unsigned>(::geteuid()), .extraEnvironment = std::move(agentEnvironment)};
        agent_ = daemon_.startAgent(desktop.display(), desktop.bus(), options);
    } catch (const std::exception& error) {
        // Any exception from the harness ends construction with its message as the problem; agent_
        // may then still be null.
        problem_ = error.what();
        return;
    }
    // Waits up to 120 seconds; on timeout the problem carries the logs gathered so far.
    if (!daemon_.waitForLog("Agent connected: aqua uid=" + std::to_string(::geteuid()), std::chrono::seconds(120)))
        problem_ = "the agent did not register:\n" + logs();
}

std::string AgentDesktop::logs() {
    std::string text = "daemon log:";
    for (const std::string& line : daemon_.logLines())
        text += "\n  " + line;
    // Without an agent only the daemon's lines are given.
    if (agent_)
        text += "\nagent:\n" + agent_->log();
    return text;
}

std::unique_ptr<BackgroundProcess> AgentDesktop::show(const std::vector<std::string>& arguments) const {
    // "show" comes first, ahead of the caller's arguments, and cliArguments builds setpriv's
    // argument list for the test's effective user.
    std::vector<std::string> all = {"show"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<BackgroundProcess>("/usr/bin/setpriv",
                                               daemon_.cliArguments(all, static_cast<unsigned>(::geteuid())),
                                               BackgroundProcess::Options{{}, true});
}

} // namespace tallowick::test
