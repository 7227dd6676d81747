#pragma once

// The real daemon and the real agent on the accessibility test desktop
// (AtSpiDesktop): dialogs shown by `tallowick show` as a script would show
// them, read by the screen reader the way a person at the console meets
// them.
//
//     AgentDesktop agent;
//     ASSERT_TRUE(agent.ok()) << agent.problem();
//     auto show = agent.show({"--config", welcome});
//     EXPECT_TRUE(orca.waitFor({"Welcome to your new computer dialog"}));
//     ASSERT_TRUE(orca.press("Return"));
//     const PrintedResult result = printedResult(*show);
//
// The daemon runs in the harness of the end-to-end tests (DaemonHarness: a
// private mount namespace, development mode), with this test program's
// user at the console; the agent runs as that user too, on the desktop's
// display and session bus. The accessibility bus, which the desktop's
// launcher runs as this user, lets only its own user and root in (as the
// desktops' launchers do), so the console user is the test's own: root,
// where the harness runs at all.

#include "Support/BackgroundProcess.hpp"
#include "Support/DaemonHarness.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

class AgentDesktop {
public:
    // Starts the daemon and the agent, and waits until the agent has
    // registered. `agentEnvironment` ("NAME=value") is added to the agent's.
    explicit AgentDesktop(std::vector<std::string> agentEnvironment = {});

    // Whether this machine can run it (root, unshare, the programs built);
    // tests skip when not.
    static bool available();

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

    pid_t agentPid() const { return agent_ ? agent_->pid() : -1; }
    bool agentRunning() { return agent_ && agent_->running(); }
    // The agent's standard error and the daemon's log, for failure messages.
    std::string logs();

    // `tallowick show` with these arguments, as the console user, in the
    // background; it prints the result when the dialog ends.
    std::unique_ptr<BackgroundProcess> show(const std::vector<std::string>& arguments) const;

    DaemonHarness& daemon() { return daemon_; }

private:
    DaemonHarness daemon_;
    std::unique_ptr<AgentProcess> agent_;
    std::string problem_;
};

} // namespace tallowick::test
