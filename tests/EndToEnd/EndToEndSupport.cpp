/*
 * Helpers for the end-to-end tests: a check that the needed programs are present, a preference
 * document with no login grace, a Desktop that forwards to its VirtualDisplay and adds
 * press-until-gone answering, the AliceDesktop fixture, and BackgroundCommand, which gathers a
 * running command's output. AliceDesktop::SetUp must run before startAgent, which uses the bus
 * SetUp opens. BackgroundCommand keeps the result once the process has ended, so later calls
 * return it at once.
 */
#include "EndToEndSupport.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <thread>

#include <unistd.h>

namespace tallowick::endtoend {

bool desktopHarnessAvailable()
{
    // A findProgram result equal to the bare name is taken to mean the program was not found.
    return test::DaemonHarness::available() && ::access(test::DaemonHarness::agentPath().c_str(), X_OK) == 0 &&
           ::access(test::cliPath().c_str(), X_OK) == 0 && ::access("/usr/bin/nsenter", X_OK) == 0 &&
           test::findProgram("Xvfb") != "Xvfb" && test::findProgram("xdotool") != "xdotool";
}

std::string preferencesWithoutGrace(const std::string& extraJSON)
{
    // The outer brace is closed only after extraJSON is appended, so extraJSON must be bare
    // top-level members, e.g. `"Dialogs": [...]` gives {"Settings": {...}, "Dialogs": [...]}.
    std::string json = R"({"Settings": {"LoginGracePeriodSeconds": 0})";
    if (!extraJSON.empty())
        json += ", " + extraJSON;
    return toPlist(parseJSON(json + "}"), PlistFormat::xml);
}

// MARK: - Desktop

Desktop::Desktop() = default;

bool Desktop::ok() const
{
    return display_.ok();
}

test::ChildResult Desktop::xdotool(const std::vector<std::string>& arguments, std::chrono::seconds limit) const
{
    return display_.xdotool(arguments, limit);
}

bool Desktop::windowShown(const std::string& pattern) const
{
    return display_.windowShown(pattern);
}

bool Desktop::press(const std::string& pattern, const std::string& key, std::chrono::seconds limit) const
{
    const std::string window = display_.waitForWindow(pattern, limit);
    return !window.empty() && display_.press(window, key);
}

bool Desktop::answer(const std::string& pattern, const std::string& key, std::chrono::seconds limit) const
{
    const std::string window = display_.waitForWindow(pattern, limit);
    if (window.empty())
        return false;
    auto stillShown = [&] {
        const test::ChildResult shown = xdotool({"search", "--onlyvisible", "--name", pattern}, std::chrono::seconds(10));
        // The newline appended to the output lets the last id match too, and the one after the id
        // keeps window "12" from matching a line "123".
        return shown.status == 0 && (shown.out + "\n").find(window + "\n") != std::string::npos;
    };
    // A starved agent can take seconds to close its window after the key.
    for (int attempt = 0; attempt < 4; ++attempt) {
        display_.press(window, key);
        if (waitUntil([&] { return !stillShown(); }, std::chrono::seconds(10)))
            return true;
    }
    return false;
}

// MARK: - AliceDesktop

std::vector<std::string> asAlice()
{
    return {"/usr/bin/setpriv", "--reuid", "1001", "--regid", "1001", "--clear-groups", "--"};
}

void AliceDesktop::SetUp()
{
    REQUIRE_DESKTOP_HARNESS();
    ASSERT_TRUE(desktop.ok()) << "no display";
    daemon.writePreferences("com.copperfen.Tallowick.plist", preferences());
    daemon.start();
    bus = daemon.userBus(1001);
    ASSERT_TRUE(bus->ok()) << "no session bus";
}

std::unique_ptr<test::AgentProcess> AliceDesktop::startAgent()
{
    const std::string connected = "Agent connected: aqua uid=1001";
    // Counted before the agent starts, so registration lines already in this daemon's log are not
    // taken for this agent's.
    const std::size_t before = daemon.countLog(connected);
    auto agent = daemon.startAgent(desktop.display(), *bus);
    if (!waitUntil([&] { return daemon.countLog(connected) > before; }))
        ADD_FAILURE() << "the agent did not register:\n" << logs(agent.get());
    return agent;
}

std::string AliceDesktop::logs(const test::AgentProcess* agent)
{
    std::string text = "daemon log:";
    for (const std::string& line : daemon.logLines())
        text += "\n  " + line;
    return agent ? text + "\nagent:\n" + agent->log() : text;
}

// MARK: - BackgroundCommand

BackgroundCommand::BackgroundCommand(const test::DaemonHarness& daemon, const std::vector<std::string>& arguments,
                                     unsigned uid)
    : process_("/usr/bin/setpriv", daemon.cliArguments(arguments, uid), test::BackgroundProcess::Options{{}, true})
{
}

std::optional<test::ChildResult> BackgroundCommand::result(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Once result_ is set the loop is skipped, so a later call returns the kept result even with a
    // zero timeout.
    while (!result_) {
        // What it wrote so far (a shorter wait never reads), then whether
        // it has ended, then what it wrote last.
        auto readAll = [this] {
            while (std::optional<std::string> line = process_.readLine(std::chrono::milliseconds(10)))
                out_ += *line + "\n";
        };
        readAll();
        if (std::optional<int> status = process_.waitFor(std::chrono::milliseconds(0))) {
            readAll();
            // Standard error is left empty because it goes to the test's own.
            result_ = test::ChildResult{*status, out_, {}};
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
    return result_;
}

} // namespace tallowick::endtoend
