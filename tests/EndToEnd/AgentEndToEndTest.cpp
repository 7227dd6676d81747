// The real programs together: the daemon, the agent of the console user on
// a display of the test's own, and `tallowick show` as that user. A dialog
// is a real window answered by a key press; only a greeter session may
// serve the login window; agents killed while dialogs are up leave every
// waiting caller with exactly one answer. (A daemon that restarts under a
// dialog: RestartEndToEndTest.cpp.)

#include "EndToEndSupport.hpp"

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace tallowick::endtoend {
namespace {

using test::AgentOptions;
using test::ConsoleSession;
using test::DaemonHarness;
using test::DaemonHarnessOptions;

// The outcome, button and exit code of a result printed by `show`.
struct Printed {
    std::string outcome;
    std::optional<std::string> button;
    std::int64_t exitCode = -1;
    std::string runID;
};

Printed printed(const std::string& out)
{
    const Value json = parseJSON(out);
    const Reader reader(json);
    Printed result;
    result.outcome = reader.keyed().string("outcome");
    result.button = reader.keyed().stringIfPresent("button");
    result.exitCode = reader.keyed().at("exitCode").readInt();
    result.runID = reader.keyed().string("runID");
    return result;
}

using AgentEndToEnd = AliceDesktop;

TEST_F(AgentEndToEnd, ShowIsARealWindowThatReturnAnswers)
{
    auto agent = startAgent();
    // The agent's own log reaches the daemon once it is connected.
    EXPECT_TRUE(daemon.waitForLog("Connected to daemon"));

    BackgroundCommand show(daemon, {"show", "--title", "Hello"});
    ASSERT_TRUE(desktop.answer("^Hello$")) << agent->log() << logs();
    const auto shown = show.result();
    ASSERT_TRUE(shown) << "show did not end";
    EXPECT_EQ(shown->status, 0) << shown->out;
    const Printed result = printed(shown->out);
    EXPECT_EQ(result.outcome, "button");
    EXPECT_EQ(result.button, "button1");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return !desktop.windowShown("^Hello$"); }));
    EXPECT_EQ(daemon.countLog("Result: button button=button1"), 1u);
    EXPECT_TRUE(agent->running());
}

TEST_F(AgentEndToEnd, ShowWithATimeoutEndsWithFour)
{
    auto agent = startAgent();
    // Long enough for the window to be seen on a busy machine, whose look
    // at the windows can take seconds.
    BackgroundCommand show(daemon, {"show", "--title", "Hello", "--timeout", "15"});
    ASSERT_TRUE(waitUntil([&] { return desktop.windowShown("^Hello$"); })) << agent->log();
    const auto shown = show.result();
    ASSERT_TRUE(shown) << "show did not end";
    EXPECT_EQ(shown->status, 4) << shown->out;
    const Printed result = printed(shown->out);
    EXPECT_EQ(result.outcome, "timeout");
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_TRUE(waitUntil([&] { return !desktop.windowShown("^Hello$"); }));
}

// Agents killed and started again while dialogs are up: the daemon stays,
// and every waiting `show` ends with exactly one answer. The runs are
// critical, so a dialog closed a moment ago holds none of them back. A run
// cut off on screen is due again 30 s later; registering an agent is one of
// the moments the daemon looks for due runs, so once that time has passed
// the idle agent is restarted too.
TEST_F(AgentEndToEnd, AgentsKilledWhileDialogsAreUpLeaveEveryCallerOneAnswer)
{
    using namespace std::chrono;
    constexpr int shows = 3;
    const std::string anyRun = "^Run [0-9]$";
    std::vector<std::unique_ptr<BackgroundCommand>> waiting;
    for (int i = 1; i <= shows; ++i)
        waiting.push_back(std::make_unique<BackgroundCommand>(
            daemon, std::vector<std::string>{"show", "--title", "Run " + std::to_string(i), "--priority", "critical"}));

    // Killed with a dialog on screen, twice, then at once after starting.
    steady_clock::time_point lastCutOff;
    for (const bool dialogShown : {true, true, false}) {
        auto agent = daemon.startAgent(desktop.display(), *bus);
        if (dialogShown) {
            ASSERT_TRUE(waitUntil([&] { return desktop.windowShown(anyRun); })) << agent->log() << logs();
            lastCutOff = steady_clock::now();
        }
        EXPECT_EQ(agent->kill(), 128 + 9);
        ASSERT_TRUE(daemon.running());
    }
    ASSERT_TRUE(waitUntil([&] { return daemon.countLog("; will retry") == 2; })) << logs();

    // One agent answers whatever comes up until every caller has its
    // answer; it is restarted once, while idle, when the cut-off runs are due.
    auto agent = daemon.startAgent(desktop.display(), *bus);
    std::vector<std::optional<test::ChildResult>> answers(shows);
    auto allAnswered = [&] {
        for (int i = 0; i < shows; ++i)
            if (!answers[i])
                answers[i] = waiting[i]->result(milliseconds(1));
        return std::all_of(answers.begin(), answers.end(), [](const auto& answer) { return answer.has_value(); });
    };
    auto nothingInFlight = [&] {
        return daemon.countLog("Presenting '") == daemon.countLog("Result: ") + daemon.countLog("; will retry");
    };
    bool restarted = false;
    const auto deadline = steady_clock::now() + seconds(60);
    while (!allAnswered() && steady_clock::now() < deadline) {
        if (desktop.windowShown(anyRun)) {
            desktop.answer(anyRun, "Return", seconds(5));
        } else if (!restarted && steady_clock::now() > lastCutOff + milliseconds(30500) && nothingInFlight()) {
            agent->kill();
            agent = daemon.startAgent(desktop.display(), *bus);
            restarted = true;
        } else {
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    std::string missing;
    for (int i = 0; i < shows; ++i)
        if (!answers[i])
            missing += " Run " + std::to_string(i + 1);
    ASSERT_TRUE(allAnswered()) << "no answer for" << missing << "\n" << agent->log() << logs();

    std::set<std::string> runs;
    for (const auto& answer : answers) {
        EXPECT_EQ(answer->status, 0) << answer->out;
        const Printed result = printed(answer->out);
        EXPECT_EQ(result.button, "button1");
        runs.insert(result.runID);
    }
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(shows));
    EXPECT_EQ(daemon.countLog("Result: "), static_cast<std::size_t>(shows));
    EXPECT_FALSE(desktop.windowShown(anyRun));
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 1001).as<DaemonResponse::Pong>());
}

// Only a process of the greeter's session on seat0 (or root) may serve the
// login window; a process in no session (started by its user's systemd
// manager) counts in its user's graphical session.
TEST(AgentEndToEndLoginWindow, OnlyTheGreetersSessionMayServeTheLoginWindow)
{
    REQUIRE_DESKTOP_HARNESS();
    Desktop desktop;
    ASSERT_TRUE(desktop.ok()) << "no display";
    struct Case {
        std::string name;
        ConsoleSession console;  // seat0's active session
        unsigned uid;
        std::optional<std::string> session;  // the agent's
        bool accepted;
    };
    const Case cases[] = {
        {"the greeter's session", {"c1", 1002, "greeter"}, 1002, "c1", true},
        {"the console user's session", {"2", 1001, "user"}, 1001, "2", false},
        {"no session, the user's graphical session the greeter's", {"c1", 1002, "greeter"}, 1002, std::nullopt, true},
        {"no session, the user's graphical session a user's", {"2", 1001, "user"}, 1001, std::nullopt, false},
        {"no session, a user without sessions", {"2", 1001, "user"}, 1002, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarnessOptions options;
        options.console = c.console;
        DaemonHarness daemon(options);
        daemon.start();
        auto bus = daemon.userBus(c.uid);
        ASSERT_TRUE(bus->ok());
        AgentOptions agentOptions;
        agentOptions.uid = c.uid;
        agentOptions.loginWindow = true;
        agentOptions.logindSession = c.session;
        auto agent = daemon.startAgent(desktop.display(), *bus, agentOptions);
        const std::string uid = std::to_string(c.uid);
        if (c.accepted) {
            EXPECT_TRUE(daemon.waitForLog("Agent connected: loginwindow uid=" + uid)) << agent->log();
            EXPECT_TRUE(daemon.waitForLog("Connected to daemon"));
        } else {
            EXPECT_TRUE(daemon.waitForLog("Refusing a login-window agent outside the login window: uid=" + uid))
                << agent->log();
            // Refused again after the back-off, and never registered.
            EXPECT_TRUE(waitUntil([&] { return daemon.countLog("Refusing a login-window agent") >= 2; }));
            EXPECT_EQ(daemon.countLog("Agent connected"), 0u);
        }
        EXPECT_TRUE(agent->running());
        EXPECT_TRUE(daemon.running());
    }
}

} // namespace
} // namespace tallowick::endtoend
