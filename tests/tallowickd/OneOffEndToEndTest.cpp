// `tallowick show` through the real daemon to a scripted agent and back,
// with the real command-line tool as the console user and as others.

#include "DaemonEndToEndSupport.hpp"

#include "Support/AnsweringAgent.hpp"
#include "Support/Polling.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Base64.hpp"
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

namespace {

using tallowick::test::DaemonHarness;

// The harness's second user, bob (1002), as an agent's hello.
AgentHello bobsHello()
{
    AgentHello hello = tallowick::test::aliceHello();
    hello.uid = 1002;
    hello.user = "bob";
    return hello;
}

ShowRequest showOf(const std::string& json, bool wait)
{
    ShowRequest request;
    request.dialog = readDialog(Reader(parseJSON(json)));
    request.wait = wait;
    return request;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Alice at the console has an agent that answers nothing and queues a
// secure form of her own; root queues a notice behind it. The silent agent
// is shown her form once its readiness question has gone unanswered for
// its deadline. Then Bob takes the console: her form is dismissed on her
// agent and waits for her, root's notice goes to Bob's agent at once and
// its answer to root; Bob's agent never gets her form, and she never reads
// his answer. Back at the console, her new agent shows her form and she
// reads its answer.
TEST(OneOffEndToEnd, ASwitchOfConsoleUserMovesTheLanesAndKeepsEachUsersDialogItsOwn)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    auto silent = daemon.agent(tallowick::test::aliceHello(), 1001,
                               {"readiness=hold", "present=hold", "dismiss=hold"});
    auto alice = daemon.peer(1001);
    const DaemonResponse queued = alice->reply(alice->send(DaemonRequest(DaemonRequest::Show{showOf(
        R"({"ID": "pin", "Title": "Your PIN", "Fields": [{"ID": "pin", "Label": "PIN", "Secure": true}]})", false)})));
    ASSERT_TRUE(queued.as<DaemonResponse::Queued>()) << XPCCodec::encode(queued);
    const std::string alicesRun = queued.as<DaemonResponse::Queued>()->runID;
    ASSERT_TRUE(silent->waitFor("request readiness "));
    const std::optional<std::string> shown = silent->waitFor("request present ", std::chrono::seconds(60));
    ASSERT_TRUE(shown) << "presented once its readiness question went unanswered";
    EXPECT_NE(shown->find(alicesRun), std::string::npos);

    auto root = daemon.peer(0);
    const int rootsShow = root->send(DaemonRequest(DaemonRequest::Show{showOf(R"({"ID": "notice", "Title": "From IT"})", true)}));
    ASSERT_TRUE(daemon.waitForLog("Queued CLI dialog 'notice' from uid 0"));

    daemon.setConsole(test::ConsoleSession{"3", 1002});
    ASSERT_TRUE(daemon.waitForLog("Console user: bob"));
    const std::optional<std::string> dismissed = silent->waitFor("request dismiss ");
    ASSERT_TRUE(dismissed);
    EXPECT_NE(dismissed->find(alicesRun), std::string::npos);

    auto bob = daemon.agent(bobsHello(), 1002, {"present=" + tallowick::test::agentResult(RunOutcome::button, "ok")});
    const DaemonResponse rootsResult = root->reply(rootsShow, std::chrono::seconds(60));
    ASSERT_TRUE(rootsResult.as<DaemonResponse::Result>()) << XPCCodec::encode(rootsResult);
    EXPECT_EQ(rootsResult.as<DaemonResponse::Result>()->result.user, std::optional<std::string>("bob"));
    const std::string rootsRun = rootsResult.as<DaemonResponse::Result>()->result.runID;
    EXPECT_EQ(daemon.countLog("Presenting 'pin'"), 1u) << "her form was shown to her agent alone";
    EXPECT_EQ(daemon.countLog("Presenting 'notice' (window) to bob"), 1u);

    const test::ChildResult pending = daemon.cli({"result", alicesRun}, 1001);
    EXPECT_NE(pending.out.find("pending"), std::string::npos) << pending.out << pending.err;
    const test::ChildResult notHers = daemon.cli({"result", rootsRun}, 1001);
    EXPECT_EQ(notHers.status, 20) << notHers.out << notHers.err;

    // Her silent agent gone, she comes back.
    silent->close();
    ASSERT_TRUE(daemon.waitForLog("Agent disconnected: aqua uid=1001"));
    daemon.setConsole(test::ConsoleSession{});
    ASSERT_TRUE(daemon.waitForLog("Console user: alice"));
    RunResult pin;
    pin.runID = "X";
    pin.dialogID = "x";
    pin.outcome = RunOutcome::button;
    pin.button = "ok";
    pin.fields["pin"] = "4711";
    auto back = daemon.agent(tallowick::test::aliceHello(), 1001,
                             {"present=" + XPCCodec::encode(AgentResponse(AgentResponse::Result{pin}))});
    test::ChildResult read;
    // Polled: the answer comes once her new agent has been asked.
    for (int tries = 0; tries < 300 && read.out.find("4711") == std::string::npos; ++tries)
        read = daemon.cli({"result", alicesRun}, 1001);
    EXPECT_NE(read.out.find("\"4711\""), std::string::npos) << read.out << read.err;
    EXPECT_EQ(daemon.countLog("Presenting 'pin'"), 2u);
    EXPECT_EQ(trimmed(read.err), "");
}

// Root's results are root's: 200 dialogs of root's answered on the
// console user's screen, while she shows 40 of her own, are all kept and
// read back with their answers; she keeps her own last 32, and the older
// ones say why they are gone.
TEST(OneOffEndToEnd, RootKeepsItsLastTwoHundredResultsWhileTheConsoleUserShowsHerOwn)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    test::AnsweringAgent person(daemon.socketPath(), 1001, [](const PresentRequest& present) {
        RunResult result;
        result.runID = present.run.id;
        result.dialogID = present.run.dialog.id;
        result.outcome = RunOutcome::button;
        result.button = "ok";
        result.fields["note"] = "answer to " + present.run.id;
        return std::optional<RunResult>(result);
    });
    ASSERT_TRUE(person.waitUntilAcknowledged(std::chrono::seconds(20))) << person.trouble();
    auto root = daemon.peer(0);
    auto alice = daemon.peer(1001);
    const std::string form = R"({"ID": "note", "Title": "Note", "Fields": [{"ID": "note", "Label": "Note"}]})";
    auto queue = [&](test::TestPeer& peer) {
        const DaemonResponse queued = peer.reply(peer.send(DaemonRequest(DaemonRequest::Show{showOf(form, false)})));
        return queued.as<DaemonResponse::Queued>() ? queued.as<DaemonResponse::Queued>()->runID : XPCCodec::encode(queued);
    };
    std::vector<std::string> roots, hers;
    for (int i = 0; i < 200; ++i) {
        roots.push_back(queue(*root));
        if (i % 5 == 0) {
            // Hers wait their turn behind root's: fewer than the 32 she may
            // have waiting.
            ASSERT_TRUE(test::waitUntil([&] { return person.presented() + 20 >= static_cast<int>(roots.size() + hers.size()); },
                                  std::chrono::seconds(120)));
            hers.push_back(queue(*alice));
        }
    }
    ASSERT_TRUE(test::waitUntil([&] { return person.presented() == 240; }, std::chrono::seconds(300))) << person.presented();
    auto read = [](test::TestPeer& peer, const std::string& runID) {
        return peer.reply(peer.send(DaemonRequest(DaemonRequest::Result{runID})));
    };
    ASSERT_TRUE(test::waitUntil([&] { return read(*root, roots.back()).as<DaemonResponse::Result>() != nullptr; },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil([&] { return read(*alice, hers.back()).as<DaemonResponse::Result>() != nullptr; },
                          std::chrono::seconds(60)));
    for (const std::string& runID : roots) {
        const DaemonResponse kept = read(*root, runID);
        ASSERT_TRUE(kept.as<DaemonResponse::Result>()) << runID << ": " << XPCCodec::encode(kept);
        EXPECT_EQ(kept.as<DaemonResponse::Result>()->result.fields.at("note"), "answer to " + runID);
    }
    for (std::size_t i = 0; i < hers.size(); ++i) {
        const DaemonResponse own = read(*alice, hers[i]);
        if (i >= hers.size() - 32) {
            EXPECT_TRUE(own.as<DaemonResponse::Result>()) << i << ": " << XPCCodec::encode(own);
            continue;
        }
        EXPECT_EQ(own, DaemonResponse(DaemonResponse::Error{30, "The result of run '" + hers[i] +
                                                                    "' is no longer kept: uid 1001 keeps its last 32 results"}));
    }
    EXPECT_EQ(daemon.countLog("Unknown run"), 0u);
}

// A bound known at once is told at once: a waiting `show` whose dialog
// carries 65 inline files, one more than a user may keep in the media
// cache, ends with exit 40 naming the bound, as `--no-wait` does, and is not
// tried again later; 64 files are shown.
TEST(OneOffEndToEnd, AUsersMediaBoundEndsAWaitingShowAtOnce)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    auto agent = daemon.agent(tallowick::test::aliceHello(), 1001,
                              {"present=" + tallowick::test::agentResult(RunOutcome::button, "ok")});
    auto alice = daemon.peer(1001);
    auto album = [](int files) {
        std::string media;
        for (int i = 0; i < files; ++i) {
            const std::string text = "picture " + std::to_string(i);
            media += std::string(media.empty() ? "" : ",") + R"({"Kind": "image", "Source": {"Data": ")" +
                     base64Encode(Bytes(text.begin(), text.end())) + R"(", "Type": "png"}})";
        }
        return R"({"ID": "album", "Title": "t", "Media": [)" + media + "]}";
    };
    struct Case {
        int files;
        std::int32_t exitCode;
    };
    for (const Case c : {Case{65, 40}, Case{64, 0}}) {
        SCOPED_TRACE(c.files);
        const DaemonResponse reply =
            alice->reply(alice->send(DaemonRequest(DaemonRequest::Show{showOf(album(c.files), true)})),
                         std::chrono::seconds(60));
        const auto* result = reply.as<DaemonResponse::Result>();
        ASSERT_TRUE(result) << XPCCodec::encode(reply);
        EXPECT_EQ(result->result.exitCode, c.exitCode) << XPCCodec::encode(reply);
        if (c.exitCode == 40) {
            EXPECT_NE(result->result.message.value_or("").find("65 files in the media cache, more than the 64 one user may keep"),
                      std::string::npos)
                << result->result.message.value_or("");
            // Ended by its first attempt, not after the retries of a failed
            // download.
            EXPECT_EQ(daemon.countLog("Media unavailable"), 1u);
        }
    }
    EXPECT_EQ(daemon.countLog("Presenting 'album'"), 1u);
}

} // namespace
