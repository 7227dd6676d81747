// The real daemon restarted (told to, and killed) while a run is on a
// scripted agent's screen: the agent, connecting again, names the run in
// its hello and the restarted daemon hands it back to it without asking
// whether now is a good moment; a user's waiting `tallowick show` asks
// the restarted daemon for its run and prints the one answer; a workflow's
// answer is applied once (one deferral, not two).

#include "DaemonEndToEndSupport.hpp"

#include "Support/BackgroundProcess.hpp"
#include "Support/Polling.hpp"

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace tallowick;
using tallowick::test::DaemonHarness;

namespace {

// The run identifier of a present request the scripted agent printed.
std::string presentedRunOf(const std::string& line)
{
    const std::size_t at = line.find("\"id\":\"");
    return at == std::string::npos ? std::string() : line.substr(at + 6, 36);
}

// Every line the scripted agent printed until the time passed without one.
std::vector<std::string> agentLinesOf(test::TestPeer& agent)
{
    std::vector<std::string> lines;
    while (std::optional<std::string> line = agent.waitFor("", std::chrono::milliseconds(500)))
        lines.push_back(*line);
    return lines;
}

std::string restartPreferences()
{
    return toPlist(parseJSON(R"({"Settings": {"LoginGracePeriodSeconds": 0},
        "Dialogs": [{"ID": "q", "Title": "Restart now?",
          "Buttons": [{"ID": "yes", "Label": "Yes", "Role": "primary"},
                      {"ID": "later", "Label": "Later", "Role": "cancel", "Actions": [{"Type": "Defer", "Options": [15, 60]}]}]}],
        "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"], "Deferral": {"MaxDeferrals": 3}}]})"),
                   PlistFormat::xml);
}

// Alice's waiting show, through both ways a daemon ends: her tool asks the
// restarted daemon for her run (her connection is an ordinary user's, so
// the run comes back charged to her), and prints its one answer.
TEST(RestartEndToEnd, AUsersWaitingShowGetsItsAnswerAcrossRestarts)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", restartPreferences());
    daemon.start();
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        auto before = daemon.agent(test::aliceHello(), 1001, {"present=hold"});
        test::BackgroundProcess show("/usr/bin/setpriv", daemon.cliArguments({"show", "--title", "T"}, 1001),
                                     test::BackgroundProcess::Options{{}, true});
        const std::optional<std::string> presented = before->waitFor("request present ", std::chrono::seconds(60));
        ASSERT_TRUE(presented);
        const std::string runID = presentedRunOf(*presented);

        EXPECT_EQ(daemon.stop(signal), signal == SIGTERM ? 0 : 128 + SIGKILL);
        daemon.start();
        AgentHello hello = test::aliceHello();
        hello.presentedRuns = {runID};
        auto after = daemon.agent(hello, 1001, {"present=" + test::agentResult(RunOutcome::button, "button1")});
        const std::optional<int> status = show.waitFor(std::chrono::seconds(90));
        ASSERT_TRUE(status) << "show did not end";
        EXPECT_EQ(*status, 0);
        std::string out;
        while (std::optional<std::string> line = show.readLine(std::chrono::milliseconds(100)))
            out += *line + "\n";
        EXPECT_NE(out.find("\"runID\": \"" + runID + "\""), std::string::npos) << out;
        EXPECT_EQ(out.find("\"runID\"", out.find("\"runID\"") + 1), std::string::npos) << "one answer: " << out;

        // Handed back without a readiness question.
        const std::vector<std::string> lines = agentLinesOf(*after);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("request present ", 0), 0u) << lines.front();
        EXPECT_EQ(daemon.countLog("Handing the run back to uid 1001's agent"), 1u);
        EXPECT_EQ(daemon.countLog("Result: button button=button1"), 1u);
        before->close();
        after->close();
    }
}

// A workflow's run on screen when the daemon is killed: the answer the
// agent gives the restarted daemon counts once, and the state shows one
// deferral.
TEST(RestartEndToEnd, AWorkflowsAnswerAcrossARestartIsAppliedOnce)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", restartPreferences());
    daemon.start();
    auto before = daemon.agent(test::aliceHello(), 1001, {"present=hold"});
    EXPECT_EQ(daemon.cli({"trigger", "patch"}).status, 0);
    const std::optional<std::string> presented = before->waitFor("request present ", std::chrono::seconds(60));
    ASSERT_TRUE(presented);
    const std::string runID = presentedRunOf(*presented);

    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
    daemon.start();
    AgentHello hello = test::aliceHello();
    hello.presentedRuns = {runID};
    auto after = daemon.agent(hello, 1001, {"present=" + test::agentResult(RunOutcome::deferred, "later", 15)});
    ASSERT_TRUE(daemon.waitForLog("Result: deferred button=later defer=15m", std::chrono::seconds(60)));

    std::optional<WorkflowState> state;
    ASSERT_TRUE(test::waitUntil([&] {
        const test::ChildResult status = daemon.cli({"status", "patch", "--json"});
        if (status.status != 0)
            return false;
        const Value rows = parseJSON(status.out);
        state = readWorkflowState(Reader(rows).element(0).keyed().at("state"));
        return state->deferralsUsed == 1;
    })) << (state ? std::to_string(state->deferralsUsed) : std::string("no state"));
    EXPECT_EQ(state->status, WorkflowStatus::deferred);
    ASSERT_EQ(state->history.size(), 1u);
    EXPECT_EQ(state->history.front().runID, runID);
    EXPECT_EQ(daemon.countLog("Result: "), 1u);
    EXPECT_FALSE(std::filesystem::exists(daemon.dataRoot() / "State" / "Runs" / (runID + ".json")));
}

// An administrator's completion whose OnComplete list is in its first
// script when the daemon restarts. Here scripts are the daemon's children
// (no systemd manages the harness): the script ends with the daemon, and
// the next daemon carries out nothing after it, says so, and tells the
// waiting `tallowick complete`, which neither loses its daemon nor reports
// success.
TEST(RestartEndToEnd, ACompletionCutShortByARestartSaysWhatWasNotCarriedOut)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    const std::filesystem::path marks = daemon.root() / "marks";
    const std::string first = "echo a >> " + marks.string() + "; sleep 600";
    const std::string second = "echo b >> " + marks.string();
    daemon.writePreferences(
        "com.copperfen.Tallowick.plist",
        toPlist(parseJSON(R"({"Dialogs": [{"ID": "q", "Title": "Restart now?"}],)"
                          R"( "Scripts": [{"ID": "a", "TimeoutSeconds": 3600, "Content": ")" + first +
                          R"("}, {"ID": "b", "Content": ")" + second +
                          R"("}], "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"],)"
                          R"( "OnComplete": [{"Type": "RunScript", "ScriptID": "a"}, {"Type": "RunScript", "ScriptID": "b"}]}]})"),
                PlistFormat::xml));
    daemon.start();
    test::BackgroundProcess complete("/usr/bin/setpriv", daemon.cliArguments({"complete", "patch"}, 0));
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(marks); }));

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    daemon.start();
    const std::optional<int> status = complete.waitFor(std::chrono::seconds(90));
    ASSERT_TRUE(status) << "complete did not end";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(test::readWholeFile(marks), "a\n");
    EXPECT_EQ(daemon.countLog(R"(The daemon stopped while OnComplete action runScript(id: "a") ran as its child, )"
                              R"(which ended with it; not carried out: runScript(id: "b"))"),
              1u);
    EXPECT_EQ(daemon.countLog("Workflow completed"), 0u);
}

} // namespace
