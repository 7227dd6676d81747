// `tallowick show` through the real daemon to a scripted agent and back,
// with the real command-line tool as the console user and as others.

#include "DaemonEndToEndSupport.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>


using namespace tallowick;
using tallowick::test::DaemonHarness;
using tallowick::test::DaemonHarnessOptions;

namespace {

namespace fs = std::filesystem;

using tallowick::test::aliceHello;

// The scripted agent's answer to every presentation.
std::string presentAnswer(RunOutcome outcome, std::optional<std::string> button)
{
    return "present=" + tallowick::test::agentResult(outcome, std::move(button));
}

TEST(OneOffEndToEnd, ShowAnswersWithTheAgentsResultAndItsExitCode)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    struct Case {
        std::string answer;
        int status;
        std::string outcome;
        std::string logged;  // the daemon's "Result:" line agrees with the JSON
    };
    const Case cases[] = {
        {presentAnswer(RunOutcome::button, "button1"), 0, "button", "Result: button button=button1"},
        {presentAnswer(RunOutcome::button, "button2"), 2, "button", "Result: button button=button2"},
        {presentAnswer(RunOutcome::timeout, std::nullopt), 4, "timeout", "Result: timeout"},
        {presentAnswer(RunOutcome::dismissed, std::nullopt), 5, "dismissed", "Result: dismissed"},
    };
    for (const Case& c : cases) {
        auto agent = daemon.agent(aliceHello(), 1001, {c.answer});
        const test::ChildResult shown = daemon.cli({"show", "--title", "Hello", "--button2", "No"}, 1001);
        EXPECT_EQ(shown.status, c.status) << shown.out << shown.err;
        const Value json = parseJSON(shown.out);
        const Reader reader(json);
        EXPECT_EQ(reader.keyed().string("outcome"), c.outcome) << shown.out;
        EXPECT_EQ(reader.keyed().string("user"), "alice") << shown.out;
        EXPECT_EQ(reader.keyed().at("exitCode").readInt(), c.status) << shown.out;
        ASSERT_TRUE(daemon.waitForLog(c.logged)) << c.logged;
        EXPECT_EQ(daemon.countLog(c.logged), 1u);
        agent->close();
        daemon.waitForLog("Agent disconnected");
    }
    // The status report was written for the one-off runs.
    EXPECT_TRUE(fs::exists(daemon.dataRoot() / "status.plist"));
}

TEST(OneOffEndToEnd, NoWaitThenResult)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    auto agent = daemon.agent(aliceHello(), 1001, {"present=hold"});
    const test::ChildResult queued = daemon.cli({"show", "--title", "Hello", "--no-wait"}, 1001);
    ASSERT_EQ(queued.status, 0) << queued.err;
    std::string runID = queued.out;
    while (!runID.empty() && (runID.back() == '\n' || runID.back() == '\r'))
        runID.pop_back();
    ASSERT_EQ(runID.size(), 36u) << queued.out;
    for (const char c : runID)
        EXPECT_FALSE(c >= 'a' && c <= 'z') << runID;
    ASSERT_TRUE(agent->waitFor("request present "));
    const test::ChildResult pending = daemon.cli({"result", runID}, 1001);
    EXPECT_NE(pending.out.find("pending"), std::string::npos) << pending.out << pending.err;

    // Another user is refused; root is not.
    const test::ChildResult stranger = daemon.cli({"result", runID}, 1002);
    EXPECT_EQ(stranger.status, 20) << stranger.out << stranger.err;
    EXPECT_NE(stranger.err.find("Not your run"), std::string::npos) << stranger.err;

    RunResult answer;
    answer.runID = runID;
    answer.dialogID = "x";
    answer.outcome = RunOutcome::button;
    answer.button = "button1";
    agent->answer(XPCCodec::encode(AgentResponse(AgentResponse::Result{answer})));
    ASSERT_TRUE(daemon.waitForLog("Result: button button=button1"));
    const test::ChildResult fetched = daemon.cli({"result", runID}, 1001);
    EXPECT_EQ(fetched.status, 0) << fetched.out << fetched.err;
    EXPECT_NE(fetched.out.find("\"runID\""), std::string::npos) << fetched.out;
    EXPECT_NE(fetched.out.find(runID), std::string::npos) << fetched.out;
    const test::ChildResult byRoot = daemon.cli({"result", runID}, 0);
    EXPECT_EQ(byRoot.status, 0) << byRoot.out << byRoot.err;
}

TEST(OneOffEndToEnd, RefusalsComeBackAsExitCodes)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    const test::ChildResult otherScreen = daemon.cli({"show", "--title", "Hi"}, 1002);
    EXPECT_EQ(otherScreen.status, 20) << otherScreen.out << otherScreen.err;
    EXPECT_NE(otherScreen.err.find("another user's screen"), std::string::npos) << otherScreen.err;

    daemon.setConsole(std::nullopt);
    // The daemon follows logind's records as they change.
    ASSERT_TRUE(daemon.waitForLog("Console user: none"));
    const test::ChildResult nobody = daemon.cli({"show", "--title", "Hi"}, 0);
    EXPECT_EQ(nobody.status, 10) << nobody.out << nobody.err;
    EXPECT_NE(nobody.err.find("No user is logged in"), std::string::npos) << nobody.err;
    EXPECT_EQ(daemon.countLog("Queued CLI dialog"), 0u);
}

} // namespace
