#pragma once

// What the end-to-end tests share: the real daemon with the real agent of
// the console user on a display of the test's own, the real command-line
// tool run beside them, and xdotool to look at and answer the windows.

#include "Support/DaemonHarness.hpp"
#include "Support/Polling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::endtoend {

#define REQUIRE_DESKTOP_HARNESS()                                      \
    if (!::tallowick::endtoend::desktopHarnessAvailable())             \
    GTEST_SKIP() << "needs root, unshare, Xvfb and the programs built"

bool desktopHarnessAvailable();

using test::waitUntil;

// A managed-preference file that shows dialogs without a login grace
// period (a freshly started agent would otherwise ask for a minute).
std::string preferencesWithoutGrace(const std::string& extraJSON = {});

class Desktop {
public:
    Desktop();

    bool ok() const;
    const test::VirtualDisplay& display() const { return display_; }

    // xdotool on the display, bounded by `limit`.
    test::ChildResult xdotool(const std::vector<std::string>& arguments,
                              std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // Whether a visible window's name matches `pattern` (a regular
    // expression, as xdotool takes it).
    bool windowShown(const std::string& pattern) const;
    // Waits for a visible window matching `pattern` and, once it has taken
    // the keyboard, presses `key` (VirtualDisplay::press); false when none
    // comes in time.
    // (A loaded machine can take half a minute and more to bring a
    // sanitizer build's first dialog up.)
    bool press(const std::string& pattern, const std::string& key = "Return",
               std::chrono::seconds limit = std::chrono::seconds(60)) const;

    // Answers the window matching `pattern` with `key` (Return presses its
    // default button): waits for it and for it to take the keyboard,
    // presses, and presses again (once it has the keyboard) should that
    // window stay; false when no window comes in time or it never goes.
    bool answer(const std::string& pattern, const std::string& key = "Return",
                std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    test::VirtualDisplay display_{{.windowManager = true}};
};

// setpriv's arguments that run a program as alice (uid 1001), the console
// user of the harness, who owns her session bus.
std::vector<std::string> asAlice();

// Alice at her desktop: the daemon started with `preferences()`, her
// session bus and her display. Her agent comes when a test starts it.
class AliceDesktop : public ::testing::Test {
protected:
    void SetUp() override;
    // The managed preferences the daemon starts with.
    virtual std::string preferences() const { return preferencesWithoutGrace(); }

    // Starts alice's agent and waits until the daemon has registered it; a
    // registration that does not come is a (non-fatal) failure.
    std::unique_ptr<test::AgentProcess> startAgent();
    // What the daemon and the agent said, for failure messages.
    std::string logs(const test::AgentProcess* agent = nullptr);

    Desktop desktop;
    test::DaemonHarness daemon;
    std::unique_ptr<test::PrivateBus> bus;
};

// The command-line tool run in the background as `uid`, for commands that
// wait (`show`) while the test acts; stopped when the object goes. Its
// standard error goes to the test's.
class BackgroundCommand {
public:
    BackgroundCommand(const test::DaemonHarness& daemon, const std::vector<std::string>& arguments,
                      unsigned uid = 1001);

    // Its exit status and standard output once it has ended; none when it
    // still runs after the time.
    std::optional<test::ChildResult> result(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    test::BackgroundProcess process_;
    std::string out_;
    std::optional<test::ChildResult> result_;
};

} // namespace tallowick::endtoend
