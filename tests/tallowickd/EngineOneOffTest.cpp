// One-off dialogs through the engine in process: show, the presentation
// pass, an agent on the other end of a socket pair that the test answers by
// hand, finishing and the waiting caller. Every retry delay is stepped on a
// manual clock.

#include "EngineFixture.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/UUID.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

using namespace tallowick;
using tallowick::testing::HandAgent;

namespace {

namespace fs = std::filesystem;

AgentResponse ready(bool isReady = true, std::optional<std::string> reason = std::nullopt)
{
    return AgentResponse(AgentResponse::ReadinessAnswer{Readiness{isReady, std::move(reason)}});
}

AgentResponse pressing(const std::string& button, std::optional<std::int64_t> deferMinutes = std::nullopt,
                      std::map<std::string, std::string> fields = {})
{
    RunResult result;
    result.runID = "THE-AGENTS-OWN";
    result.dialogID = "agents-own";
    result.user = "mallory";
    result.button = button;
    result.fields = std::move(fields);
    result.outcome = deferMinutes ? RunOutcome::deferred : RunOutcome::button;
    result.deferMinutes = deferMinutes;
    return AgentResponse(AgentResponse::Result{result});
}

using tallowick::testing::dialogFrom;

const char* const twoButtons = R"({"ID": "hello", "Title": "Hello {{env.WHO}}",
  "Buttons": [{"ID": "yes", "Label": "Yes", "Role": "primary"},
              {"ID": "no", "Label": "No", "Role": "secondary"},
              {"ID": "later", "Label": "Later", "Role": "cancel", "Actions": [{"Type": "Defer", "Options": [15, 60]}]}]})";

// A coroutine of its own, so nothing it uses dies before it ends.
asio::awaitable<void> ask(Engine* engine, ShowRequest request, std::uint32_t uid,
                          std::optional<DaemonResponse>* reply)
{
    *reply = co_await engine->show(std::move(request), Caller{uid, 4711});
}

class EngineOneOffTest : public tallowick::testing::EngineTest {
protected:
    // Starts a show request; the reply lands in `reply` once there is one.
    void show(const Dialog& dialog, std::uint32_t uid, bool wait = true,
              std::map<std::string, std::string> environment = {})
    {
        reply.reset();
        ShowRequest request;
        request.dialog = dialog;
        request.wait = wait;
        request.environment = std::move(environment);
        asio::co_spawn(context, ask(engine.get(), std::move(request), uid, &reply), asio::detached);
    }
    // The reply to a request that must be answered at once.
    DaemonResponse showNow(const Dialog& dialog, std::uint32_t uid, bool wait = false)
    {
        show(dialog, uid, wait);
        EXPECT_TRUE(drive([&] { return reply.has_value(); }));
        return *reply;
    }
    DaemonResponse result(const std::string& runID, std::uint32_t uid)
    {
        std::optional<DaemonResponse> answer;
        auto ask = [&]() -> asio::awaitable<void> { answer = co_await engine->result(runID, Caller{uid, 1}); };
        run(ask());
        return *answer;
    }
    const RunResult& replied()
    {
        if (!drive([&] { return reply.has_value(); }))
            throw std::runtime_error("no reply; log:\n" + log.joined());
        const auto* answered = reply->as<DaemonResponse::Result>();
        if (!answered)
            throw std::runtime_error("no result reply: " + XPCCodec::encode(*reply));
        return answered->result;
    }
    std::optional<DaemonResponse> reply;
};

// The console user's dialog goes to the agent and its answer comes back as
// the daemon completes it: its own identifiers, its own user name, the exit
// code of the pressed button.
TEST_F(EngineOneOffTest, TheWaitingCallerGetsTheCompletedResult)
{
    auto hand = agent(1001);
    struct Case {
        AgentResponse answer;
        RunOutcome outcome;
        std::int32_t exitCode;
    };
    RunResult timedOut;
    timedOut.outcome = RunOutcome::timeout;
    RunResult dismissed;
    dismissed.outcome = RunOutcome::dismissed;
    const Case cases[] = {
        {pressing("yes"), RunOutcome::button, 0},
        {pressing("no"), RunOutcome::button, 2},
        {pressing("later", 15), RunOutcome::deferred, 6},
        {AgentResponse(AgentResponse::Result{timedOut}), RunOutcome::timeout, 4},
        {AgentResponse(AgentResponse::Result{dismissed}), RunOutcome::dismissed, 5},
    };
    for (const Case& c : cases) {
        show(dialogFrom(twoButtons), 1001, true, {{"TALLOWICK_VAR_WHO", "Ann"}, {"OTHER", "x"}});
        ASSERT_TRUE(waitFor(*hand, "readiness"));
        hand->answer(ready());
        ASSERT_TRUE(waitFor(*hand, "present"));
        const PresentRequest presented = hand->pending->front().request.as<AgentRequest::Present>()->request;
        EXPECT_EQ(presented.run.attempts, 1);
        EXPECT_EQ(presented.run.dialog.title.resolved({}), "Hello Ann");
        EXPECT_TRUE(presented.run.hasWaiter);
        hand->answer(c.answer);
        const RunResult& got = replied();
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.exitCode, c.exitCode);
        EXPECT_EQ(got.runID, presented.run.id);
        EXPECT_EQ(got.dialogID, "hello");
        EXPECT_EQ(got.user, std::optional<std::string>("user1001"));
        EXPECT_EQ(result(got.runID, 1001), DaemonResponse(DaemonResponse::Result{got}));
        const std::string line = "INFO Result: " + std::string(rawValue(c.outcome)) +
                                 (got.button ? " button=" + *got.button : "") + (got.deferMinutes ? " defer=15m" : "");
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_EQ(engine->waiterCount(), 0u);
    EXPECT_TRUE(engine->presenting().empty());
    EXPECT_TRUE(fs::exists(paths.statusPlist()));
}

TEST_F(EngineOneOffTest, RefusalsNameTheReason)
{
    configureDocument(R"({"Scripts": [{"ID": "fix", "Content": "#!/bin/sh\nexit 0\n"}]})");
    struct Case {
        const char* dialog;
        std::uint32_t uid;
        bool consolePresent;
        std::int32_t code;
        std::string message;
    };
    const Case cases[] = {
        {R"({"ID": "d", "Title": "t", "Buttons": [{"ID": "a", "Label": "A", "Actions": [
            {"Type": "JamfPolicy", "Event": "e\"1"}, {"Type": "RunScript", "ScriptID": "nope"}]}]})",
         1001, true, 20, "Only root may use jamfPolicy(event: \"e\\\"1\") in CLI dialogs"},
        {R"({"ID": "d", "Title": "t", "Buttons": [{"ID": "a", "Label": "A", "Actions": [
            {"Type": "RunScript", "ScriptID": "nope"}]}]})",
         1001, true, 20, "Only root may use runScript(id: \"nope\") in CLI dialogs"},
        {R"({"ID": "d", "Title": "t", "Buttons": [{"ID": "a", "Label": "A", "Actions": [
            {"Type": "RunScript", "ScriptID": "nope"}]}]})",
         0, true, 30, "Unknown ScriptID 'nope'"},
        {R"({"ID": "d", "Title": "t"})", 1001, false, 10, "No user is logged in"},
        {R"({"ID": "d", "Title": "t"})", 1002, true, 20, "Only root may show dialogs on another user's screen"},
        {R"({"ID": "d", "Title": "t", "Style": "loginwindow"})", 1001, true, 20,
         "Only root may show dialogs at the login window"},
    };
    for (const Case& c : cases) {
        if (c.consolePresent)
            machine->console = ConsoleUser{"alice", 1001, 1001};
        else
            machine->console.reset();
        EXPECT_EQ(showNow(dialogFrom(c.dialog), c.uid), DaemonResponse(DaemonResponse::Error{c.code, c.message}))
            << c.message;
    }
    EXPECT_TRUE(engine->queue().items().empty());
    EXPECT_FALSE(log.contains("Queued CLI dialog"));
}

TEST_F(EngineOneOffTest, ResultsBelongToTheirOwner)
{
    const DaemonResponse queued = showNow(dialogFrom(twoButtons), 1001);
    ASSERT_TRUE(queued.as<DaemonResponse::Queued>());
    const std::string runID = queued.as<DaemonResponse::Queued>()->runID;
    EXPECT_EQ(runID.size(), 36u);
    EXPECT_EQ(runID, [&] { std::string upper = runID; for (char& c : upper) c = static_cast<char>(std::toupper(c)); return upper; }());
    EXPECT_EQ(result(runID, 1001), DaemonResponse(DaemonResponse::Queued{runID}));
    EXPECT_EQ(result(runID, 0), DaemonResponse(DaemonResponse::Queued{runID}));
    EXPECT_EQ(result(runID, 1002), DaemonResponse(DaemonResponse::Error{20, "Not your run"}));
    EXPECT_EQ(result("NOPE", 1002), DaemonResponse(DaemonResponse::Error{30, "Unknown run 'NOPE'"}));
}

// Not ready: 10 s in the grace period, 30 s otherwise, until the run has
// waited the longest deferral; a critical run is never asked.
TEST_F(EngineOneOffTest, ReadinessPostponesOnTheClock)
{
    configureDocument(R"({"Settings": {"PresentationDeferralMaxMinutes": 1, "LogLevel": "debug"}})");
    auto hand = agent(1001);
    show(dialogFrom(twoButtons), 1001, false);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    pass();  // while the agent is asked, the lane is busy for every other pass
    EXPECT_EQ(hand->pending->size(), 1u);
    hand->answer(ready(false, "grace"));
    EXPECT_TRUE(drive([&] { return log.contains("DEBUG Agent not ready (grace); retrying"); }));
    pass();
    advance(9.5);
    pass();
    EXPECT_TRUE(hand->pending->empty()) << "asked again before 10 s";
    // Due again: asked without waiting for the tick.
    advance(0.5);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(ready(false, "presenting"));  // t = 10
    EXPECT_TRUE(drive([&] { return log.contains("DEBUG Agent not ready (presenting); retrying"); }));
    advance(29);
    pass();
    EXPECT_TRUE(hand->pending->empty()) << "asked again before 30 s";
    advance(1);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(ready(false));  // t = 40
    EXPECT_TRUE(drive([&] { return log.contains("DEBUG Agent not ready (?); retrying"); }));
    advance(30);  // t = 70: waited longer than the minute
    pass();
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(ready(false, "presenting"));
    ASSERT_TRUE(waitFor(*hand, "present")) << "presented once the limit is reached";
    hand->answer(pressing("yes"));
    settle();

    show(dialogFrom(R"({"ID": "c", "Title": "t", "Priority": "critical"})"), 1001, false);
    ASSERT_TRUE(waitFor(*hand, "present")) << "critical runs are not asked";
}

// An agent error is tried again after 30 s, three attempts in all; then the
// caller gets the agent's message with exit code 1.
TEST_F(EngineOneOffTest, AgentErrorsAreRetriedThreeTimes)
{
    auto hand = agent(1001);
    show(dialogFrom(R"({"ID": "c", "Title": "t", "Priority": "critical"})"), 1001);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(waitFor(*hand, "present")) << attempt;
        EXPECT_EQ(hand->pending->front().request.as<AgentRequest::Present>()->request.run.attempts, attempt);
        hand->answer(AgentResponse(AgentResponse::Error{"no display"}));
        settle();
        if (attempt < 3) {
            EXPECT_FALSE(reply);
            advance(29);
            pass();
            EXPECT_TRUE(hand->pending->empty());
            advance(1);
            pass();
        }
    }
    const RunResult& got = replied();
    EXPECT_EQ(got.outcome, RunOutcome::error);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_EQ(got.message, std::optional<std::string>("no display"));
    EXPECT_EQ(countLines("ERROR Presentation failed (no display); will retry"), 2u);
}

// A presentation over what one message carries is never sent: its run ends
// at once with an error, and the agent, whose connection is as good as
// before, presents the user's next dialog.
TEST_F(EngineOneOffTest, APresentationTooLargeToSendFailsItsRunAndKeepsTheAgent)
{
    auto hand = agent(1001);
    // Its texts fit what one dialog may carry, but written as JSON (each
    // quote escaped) the request is twice their size.
    Dialog huge = dialogFrom(R"({"ID": "huge", "Title": "t", "Priority": "critical"})");
    huge.message = LocalizedText(std::string(maxFramePayload / 2 + 1000, '"'));
    show(huge, 1001);
    // Copying and writing 16 MiB takes a while under the sanitizers on a
    // busy machine; the bound only guards against a hang.
    ASSERT_TRUE(drive([&] { return reply.has_value(); }, std::chrono::seconds(120))) << log.joined();
    const RunResult failed = replied();
    EXPECT_EQ(failed.outcome, RunOutcome::error);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.message, std::optional<std::string>("Request too large for the agent: 17 MiB (at most 16 MiB)"));
    EXPECT_TRUE(hand->pending->empty());
    EXPECT_EQ(countLines("ERROR Presentation not sent: Request too large for the agent"), 1u);
    EXPECT_EQ(countLines("will retry"), 0u);
    EXPECT_TRUE(engine->presenting().empty());

    show(dialogFrom(R"({"ID": "next", "Title": "t", "Priority": "critical"})"), 1001);
    ASSERT_TRUE(waitFor(*hand, "present")) << "the agent was dropped";
    hand->answer(pressing("ok"));
    const RunResult& next = replied();
    EXPECT_EQ(next.outcome, RunOutcome::button);
    EXPECT_EQ(next.dialogID, "next");
    EXPECT_FALSE(hand->link->broken());
}

TEST_F(EngineOneOffTest, AFailedLoginWindowNoticeEndsDismissed)
{
    machine->console.reset();
    auto greeter = agent(0, SessionKind::loginwindow);
    show(dialogFrom(R"({"ID": "n", "Title": "t", "Style": "loginwindow"})"), 0);
    ASSERT_TRUE(waitFor(*greeter, "present")) << "the login window is not asked";
    greeter->answer(AgentResponse(AgentResponse::Error{"greeter gone"}));
    const RunResult& got = replied();
    EXPECT_EQ(got.outcome, RunOutcome::dismissed);
    EXPECT_EQ(got.exitCode, 5);
    EXPECT_EQ(got.message, std::optional<std::string>("greeter gone"));
    EXPECT_FALSE(got.user);
}

// Media that cannot be prepared: a waiting caller's run is tried after 1, 2,
// 3, 4 and 5 minutes, then ends with exit code 40; without a waiter at once.
TEST_F(EngineOneOffTest, MissingMediaRetriesForWaitersThenFails)
{
    auto hand = agent(1001);
    const Dialog broken = dialogFrom(
        R"({"ID": "m", "Title": "t", "Priority": "critical", "Media": [{"Kind": "image", "Source": "/no/such/picture.png"}]})");
    show(broken, 1001);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Each attempt's failure is logged once the pool has looked for the
        // file, however long a loaded machine takes.
        drive([&] { return countLines("Media unavailable: ") >= static_cast<std::size_t>(attempt); });
        ASSERT_EQ(countLines("Media unavailable: "), static_cast<std::size_t>(attempt));
        advance(attempt * 60 - 1);
        EXPECT_EQ(countLines("Media unavailable: "), static_cast<std::size_t>(attempt));
        advance(1);
        pass();
        settle();
    }
    const RunResult& got = replied();
    EXPECT_EQ(got.outcome, RunOutcome::error);
    EXPECT_EQ(got.exitCode, 40);
    ASSERT_TRUE(got.message);
    EXPECT_NE(got.message->find("/no/such/picture.png"), std::string::npos);
    EXPECT_TRUE(hand->pending->empty()) << "nothing reached the agent";

    // Without a waiter the run fails at once: as soon as the pool has looked
    // for the file, however long a loaded machine takes.
    const DaemonResponse queued = showNow(broken, 1001, false);
    const std::string runID = queued.as<DaemonResponse::Queued>()->runID;
    std::optional<DaemonResponse> fetched;
    ASSERT_TRUE(drive([&] {
        fetched = result(runID, 1001);
        return fetched->as<DaemonResponse::Result>() != nullptr;
    })) << XPCCodec::encode(*fetched);
    EXPECT_EQ(fetched->as<DaemonResponse::Result>()->result.exitCode, 40);
}

// One window at a time on the user lane, while a banner shows beside it.
TEST_F(EngineOneOffTest, WindowsWaitForTheirLaneWhileABannerShows)
{
    auto hand = agent(1001);
    const char* const critical = R"({"ID": "w1", "Title": "one", "Priority": "critical"})";
    show(dialogFrom(critical), 1001, false);
    ASSERT_TRUE(waitFor(*hand, "present"));
    show(dialogFrom(R"({"ID": "w2", "Title": "two", "Priority": "critical"})"), 1001, false);
    show(dialogFrom(R"({"ID": "b", "Title": "banner", "Style": "banner", "Priority": "critical"})"), 1001, false);
    ASSERT_TRUE(drive([&] { return hand->pending->size() == 2; }));
    settle();
    ASSERT_EQ(hand->pending->size(), 2u) << "the second window waits";
    EXPECT_EQ(hand->pending->at(1).request.as<AgentRequest::Present>()->request.run.dialog.id, "b");
    EXPECT_EQ(engine->presenting().size(), 2u);
    hand->answer(pressing("ok"));  // the first window closes
    ASSERT_TRUE(drive([&] { return hand->pending->size() == 2 && hand->pending->at(1).request.as<AgentRequest::Present>()->request.run.dialog.id == "w2"; }));
    EXPECT_TRUE(log.contains("INFO Result: button button=ok"));
}

// The agent's answer must fit the dialog it was given.
TEST_F(EngineOneOffTest, AgentResultsAreCheckedAgainstTheDialog)
{
    auto hand = agent(1001);
    struct Case {
        AgentResponse answer;
        std::int32_t exitCode;
    };
    const Case cases[] = {
        {pressing("launch-missiles"), 1},
        {pressing("yes", 15), 1},    // "yes" does not defer
        {pressing("later", 16), 1},  // not an offered option
        {pressing("yes", std::nullopt, {{"secret", "a value for a field the dialog does not have"}}), 1},
        {pressing("later", 60), 6},
    };
    for (const Case& c : cases) {
        show(dialogFrom(twoButtons), 1001);
        ASSERT_TRUE(waitFor(*hand, "readiness"));
        hand->answer(ready());
        ASSERT_TRUE(waitFor(*hand, "present"));
        hand->answer(c.answer);
        const RunResult& got = replied();
        EXPECT_EQ(got.exitCode, c.exitCode);
        if (c.exitCode == 1)
            EXPECT_EQ(got.message, std::optional<std::string>("Invalid agent reply"));
        else
            EXPECT_EQ(got.deferredUntil, clock.now().addingSeconds(3600));
    }
}

// A root dialog's button runs a root script with the run described in its
// environment, and nothing else; secure values stay out.
TEST_F(EngineOneOffTest, ARootScriptSeesTheRunButNoSecrets)
{
    const fs::path out = folder.path() / "env.txt";
    configureDocument(R"({"Scripts": [{"ID": "dump", "Content": "#!/bin/sh\nenv | sort > )" + out.string() + R"(\n"}]})");
    auto hand = agent(1001);
    show(dialogFrom(R"({"ID": "f", "Title": "t", "Priority": "critical",
        "Fields": [{"ID": "email", "Type": "text", "Label": "E"}, {"ID": "pin", "Type": "secure", "Label": "P"}],
        "Buttons": [{"ID": "go", "Label": "Go", "Actions": [{"Type": "RunScript", "ScriptID": "dump"}]}]})"),
         0);
    ASSERT_TRUE(waitFor(*hand, "present"));
    hand->answer(pressing("go", std::nullopt, {{"email", "a@b"}, {"pin", "1234"}}));
    const RunResult& got = replied();
    EXPECT_EQ(got.fields.at("pin"), "1234") << "the owner gets what was entered";
    std::ifstream in(out);
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // What the shell itself adds (PWD, SHLVL, _) aside, exactly these.
    std::set<std::string> names;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('='));
        if (name != "PWD" && name != "SHLVL" && name != "_")
            names.insert(line);
    }
    const std::set<std::string> expected = {
        "LANG=en_US.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "TALLOWICK_BUTTON=go",
        "TALLOWICK_FIELD_EMAIL=a@b", "TALLOWICK_OUTCOME=button", "TALLOWICK_RUN=" + got.runID,
        "TALLOWICK_TIMED_OUT=false", "TALLOWICK_USER=user1001", "TALLOWICK_WORKFLOW="};
    EXPECT_EQ(names, expected) << seen;
    EXPECT_EQ(seen.find("PIN"), std::string::npos) << seen;
}

TEST_F(EngineOneOffTest, DisabledLoginWindowNoticesAreCancelled)
{
    configureDocument(R"({"Settings": {"LoginWindowNoticesEnabled": false}})");
    auto greeter = agent(0, SessionKind::loginwindow);
    show(dialogFrom(R"({"ID": "n", "Title": "t", "Style": "loginwindow"})"), 0);
    const RunResult& got = replied();
    EXPECT_EQ(got.outcome, RunOutcome::cancelled);
    EXPECT_EQ(got.message, std::optional<std::string>("Cancelled"));
    EXPECT_EQ(got.exitCode, 5);
    EXPECT_TRUE(greeter->pending->empty());
    EXPECT_TRUE(log.contains("NOTICE Login window notices are disabled; dropping run"));
}

TEST_F(EngineOneOffTest, APresentingRunIsStillQueuedToResultRequests)
{
    auto hand = agent(1001);
    const DaemonResponse queued = showNow(dialogFrom(R"({"ID": "c", "Title": "t", "Priority": "critical"})"), 1001);
    const std::string runID = queued.as<DaemonResponse::Queued>()->runID;
    ASSERT_TRUE(waitFor(*hand, "present"));
    EXPECT_EQ(engine->presenting().at(Lane::user).id, runID);
    EXPECT_EQ(result(runID, 1001), DaemonResponse(DaemonResponse::Queued{runID}));
    hand->answer(pressing("ok"));
    ASSERT_TRUE(drive([&] { return engine->keptResult(runID) != nullptr; }));
    const DaemonResponse done = result(runID, 1001);
    ASSERT_TRUE(done.as<DaemonResponse::Result>());
    EXPECT_EQ(done.as<DaemonResponse::Result>()->result.exitCode, 0);
}

TEST(ActionText, WritesEveryKindOnce)
{
    const std::pair<Action, std::string> cases[] = {
        {Action::OpenURL{"https://a.example/?q=\"x\"\n"}, R"(openURL("https://a.example/?q=\"x\"\n"))"},
        {Action::OpenApp{}, "openApp(bundleID: nil, path: nil, arguments: [])"},
        {Action::OpenApp{"org.x", std::nullopt, {"-a", "b'c"}},
         R"(openApp(bundleID: Optional("org.x"), path: nil, arguments: ["-a", "b\'c"]))"},
        {Action::Deferral{{60, 240}}, "deferral(options: [60, 240])"},
        {Action::Restart{true}, "restart(confirm: true)"},
        {Action::SetState{"k", "{{field.A}}\t"}, R"(setState(key: "k", value: "{{field.A}}\t"))"},
        {Action::RunScript{"s"}, R"(runScript(id: "s"))"},
        {Action::CompleteWorkflow{}, "completeWorkflow"},
    };
    for (const auto& [action, text] : cases)
        EXPECT_EQ(actionText(action), text);
}

}  // namespace
