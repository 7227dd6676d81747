// Restarts of the daemon that nobody notices, in process: an engine stops
// where it stands (as a killed daemon does; its coroutines never go on)
// and a new one starts over the same folders. What waited is queued again
// with its owner, a waiting caller asks for its run again, a dialog still
// on an agent's screen goes back to it, and an answer that was in is
// applied once, its root actions started at most once.

#include "EngineFixture.hpp"

#include "tallowickd/HeapMeter.hpp"
#include "tallowickd/RunStore.hpp"

#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include "Support/Polling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tallowick;
using tallowick::testing::dialogFrom;
using tallowick::testing::HandAgent;

namespace {

namespace fs = std::filesystem;

const char* const restartQuestion = R"({"ID": "q", "Title": "Restart now?",
  "Buttons": [{"ID": "yes", "Label": "Yes", "Role": "primary"},
              {"ID": "later", "Label": "Later", "Role": "cancel", "Actions": [{"Type": "Defer", "Options": [15, 60]}]}]})";

AgentResponse readyToShow()
{
    return AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}});
}

AgentResponse answeredWith(const std::string& button, std::optional<std::int64_t> deferMinutes = std::nullopt)
{
    RunResult result;
    result.runID = "agents-own";
    result.dialogID = "agents-own";
    result.button = button;
    result.outcome = deferMinutes ? RunOutcome::deferred : RunOutcome::button;
    result.deferMinutes = deferMinutes;
    return AgentResponse(AgentResponse::Result{result});
}

class EngineKeptRunsTest : public tallowick::testing::EngineTest {
protected:
    void SetUp() override { run(engine->start()); }

    // The daemon stops where it stands and starts again over the same
    // folders; the stopped one is kept aside, doing nothing more.
    void restart(Engine::RestoredCharge charge = {})
    {
        stopped.push_back(engine);
        engine = Engine::create(context.get_executor(), paths, options());
        if (charge)
            engine->chargeRestoredRunsWith(std::move(charge));
        run(engine->start());
        settle();
    }

    // A request of `uid`'s whose reply lands in the slot returned.
    std::shared_ptr<std::optional<DaemonResponse>> show(ShowRequest request, std::uint32_t uid, ShowContext context = {})
    {
        auto reply = std::make_shared<std::optional<DaemonResponse>>();
        // The engine by pointer: a caller still waiting on an engine that
        // stopped ends with it.
        auto ask = [](Engine* engine, ShowRequest request, std::uint32_t uid, ShowContext context,
                      std::shared_ptr<std::optional<DaemonResponse>> reply) -> asio::awaitable<void> {
            *reply = co_await engine->show(std::move(request), Caller{uid, 4711}, std::move(context));
        };
        asio::co_spawn(context_(), ask(engine.get(), std::move(request), uid, std::move(context), reply),
                       asio::detached);
        return reply;
    }
    std::shared_ptr<std::optional<DaemonResponse>> result(const std::string& runID, std::uint32_t uid, bool wait)
    {
        auto reply = std::make_shared<std::optional<DaemonResponse>>();
        auto ask = [](Engine* engine, std::string runID, std::uint32_t uid, bool wait,
                      std::shared_ptr<std::optional<DaemonResponse>> reply) -> asio::awaitable<void> {
            *reply = co_await engine->result(std::move(runID), Caller{uid, 4711}, wait);
        };
        asio::co_spawn(context_(), ask(engine.get(), runID, uid, wait, reply), asio::detached);
        return reply;
    }
    asio::io_context& context_() { return context; }
    const DaemonResponse& answered(const std::shared_ptr<std::optional<DaemonResponse>>& reply)
    {
        if (!drive([&] { return reply->has_value(); }))
            throw std::runtime_error("no reply; log:\n" + log.joined());
        return **reply;
    }
    std::string queuedID(const std::shared_ptr<std::optional<DaemonResponse>>& reply)
    {
        const auto* queued = answered(reply).as<DaemonResponse::Queued>();
        if (!queued)
            throw std::runtime_error("not queued: " + XPCCodec::encode(**reply));
        return queued->runID;
    }
    static std::int32_t errorCode(const DaemonResponse& response)
    {
        const auto* error = response.as<DaemonResponse::Error>();
        return error ? error->code : 0;
    }

    fs::path runs() const { return paths.state() / "Runs"; }
    bool kept(const std::string& runID) const { return fs::exists(runs() / (runID + ".json")); }

    // Writes what a daemon that stopped after the answer came in would
    // have left: the run's file and its answer's file.
    void leaveAnswered(const QueuedRun& run, std::optional<std::uint32_t> owner, KeptRun::Phase phase,
                       RunResult result, std::optional<KeptRun::StartedAction> started = std::nullopt)
    {
        fs::create_directories(runs());
        writeFileAtomically(runs() / (run.id + ".json"), encodeKeptRun(run, owner, machine->bootID), 0600);
        result.runID = run.id;
        result.dialogID = run.dialog.id;
        result.workflowID = run.workflowID;
        writeFileAtomically(runs() / (run.id + ".answer.json"), encodeKeptAnswer(phase, result, started), 0600);
    }

    // Writes an OnComplete list's file as a daemon carrying it out leaves it.
    fs::path leaveList(const KeptActions& list)
    {
        const fs::path file = paths.state() / "Actions" / (list.id + ".json");
        fs::create_directories(file.parent_path());
        writeFileAtomically(file, encodeKeptActions(list), 0600);
        return file;
    }
    // The list a completion of "patch" leaves: scripts "a" then "b", kept
    // once its first has started, or (none) before.
    KeptActions patchList(std::optional<std::size_t> started, bool asChildren = false)
    {
        KeptActions list;
        list.id = randomUUID();
        list.workflowID = "patch";
        list.actions = {Action::RunScript{"a"}, Action::RunScript{"b"}};
        list.started = started;
        list.asChildren = asChildren;
        list.bootSession = machine->bootID;
        return list;
    }
    WorkflowStatus statusOf(const std::string& workflowID)
    {
        const std::vector<WorkflowStatusInfo> rows = run(engine->statusInfos(workflowID));
        return rows.at(0).state.status;
    }

    // Two scripts, "a" and "b", each adding its name as a line to `marks`,
    // as the "Scripts" of a configuration.
    static std::string markingScripts(const fs::path& marks)
    {
        return R"("Scripts": [{"ID": "a", "Content": "#!/bin/sh\necho a >> )" + marks.string() +
               R"(\n"}, {"ID": "b", "Content": "#!/bin/sh\necho b >> )" + marks.string() + R"(\n"}])";
    }
    static std::string contentsOf(const fs::path& file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::shared_ptr<Engine>> stopped;
};

// A one-off dialog queued before the restart is queued after it, still its
// owner's: another user may not read it, the owner is answered as before.
TEST_F(EngineKeptRunsTest, AQueuedDialogComesBackWithItsOwner)
{
    const std::string runID = queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001));
    EXPECT_TRUE(kept(runID)) << "kept before it was said to be queued";

    restart();
    ASSERT_EQ(engine->queue().items().size(), 1u) << log.joined();
    const QueuedRun& back = engine->queue().items().front();
    EXPECT_EQ(back.id, runID);
    EXPECT_EQ(back.targetUID, 1001u);
    EXPECT_EQ(back.dialog.title.resolved({}), "Restart now?");
    EXPECT_EQ(errorCode(answered(result(runID, 1002, false))), 20);
    EXPECT_TRUE(answered(result(runID, 1001, false)).as<DaemonResponse::Queued>());

    auto hand = agent(1001, SessionKind::aqua, false);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(readyToShow());
    ASSERT_TRUE(waitFor(*hand, "present"));
    hand->answer(answeredWith("yes"));
    const auto reply = result(runID, 1001, true);
    const auto* done = answered(reply).as<DaemonResponse::Result>();
    ASSERT_TRUE(done) << log.joined();
    EXPECT_EQ(done->result.button, "yes");
    settle();
    EXPECT_TRUE(kept(runID)) << "kept until its waiting caller has read it";
    // Its reply is written: nothing is left for a restart.
    EXPECT_NE(engine->resultReceipt(runID), nullptr);
    settle();
    EXPECT_FALSE(kept(runID)) << "its caller read it";
}

// The caller of a waiting show lost its daemon; it asks the restarted one
// for the same run, by the identifier it chose, and gets the answer once.
// Nobody else may wait for that run: not another user, not even root.
TEST_F(EngineKeptRunsTest, ACallerThatLostItsDaemonWaitsForItsRunAgainAndAloneMayDoSo)
{
    const std::string runID = randomUUID();
    ShowContext connection;
    connection.waiterKey = 7;
    auto lost = show(ShowRequest(dialogFrom(restartQuestion), true, {}, runID), 1001, connection);
    ASSERT_TRUE(drive([&] { return kept(runID) && engine->waiterCount() == 1; }));

    restart();
    EXPECT_EQ(errorCode(answered(result(runID, 1002, true))), 20);
    EXPECT_EQ(errorCode(answered(result(runID, 0, true))), 20);
    auto again = result(runID, 1001, true);
    auto hand = agent(1001, SessionKind::aqua, false);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    EXPECT_FALSE(again->has_value()) << "it waits for the person";
    hand->answer(readyToShow());
    ASSERT_TRUE(waitFor(*hand, "present"));
    hand->answer(answeredWith("later", 15));
    const auto* done = answered(again).as<DaemonResponse::Result>();
    ASSERT_TRUE(done) << log.joined();
    EXPECT_EQ(done->result.runID, runID);
    EXPECT_EQ(done->result.outcome, RunOutcome::deferred);
    EXPECT_EQ(done->result.exitCode, 6);
    EXPECT_FALSE(lost->has_value()) << "the stopped daemon's caller is not answered";
    // Its result is kept: a caller that asks once more is answered at once.
    EXPECT_TRUE(answered(result(runID, 1001, true)).as<DaemonResponse::Result>());
    // The stopped daemon's connection is gone with it.
    stopped.front()->withdrawWaiters(7);
}

// The person answered and the daemon applied the answer, but it was told
// to stop before the waiting caller's reply went out: it writes what it
// still had to on its way out, the caller asks again after the restart,
// and it is answered with the result, not told the run is unknown; the
// run is not shown again.
TEST_F(EngineKeptRunsTest, AnAnswerItsWaitingCallerHasNotReadOutlivesARestart)
{
    auto hand = agent(1001);
    const std::string runID = randomUUID();
    ShowContext connection;
    connection.waiterKey = 7;
    auto lost = show(ShowRequest(dialogFrom(restartQuestion), true, {}, runID), 1001, connection);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(readyToShow());
    ASSERT_TRUE(waitFor(*hand, "present"));
    hand->answer(answeredWith("later", 15));
    ASSERT_TRUE(answered(lost).as<DaemonResponse::Result>()) << "resumed; its reply is never written";
    engine->finishWrites(10);

    restart();
    auto again = agent(1001);
    const auto asked = result(runID, 1001, true);
    const auto* done = answered(asked).as<DaemonResponse::Result>();
    ASSERT_TRUE(done) << XPCCodec::encode(**asked) << log.joined();
    EXPECT_EQ(done->result.outcome, RunOutcome::deferred);
    EXPECT_EQ(done->result.exitCode, 6);
    EXPECT_TRUE(engine->queue().items().empty());
    settle();
    EXPECT_TRUE(again->pending->empty()) << "shown again: " << again->nextCase();
}

// A caller may name its run, but only with a new identifier of the
// daemon's own form.
TEST_F(EngineKeptRunsTest, ARunMayBeNamedOnlyWithANewIdentifier)
{
    const std::string taken = queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001));
    struct Case {
        std::string name;
        std::string runID;
        std::string message;
    };
    const Case cases[] = {
        {"lower case", "0b8e4f7a-1c2d-4e5f-9a0b-1c2d3e4f5a6b", "Invalid run ID '0b8e4f7a-1c2d-4e5f-9a0b-1c2d3e4f5a6b'"},
        {"a path", "../../etc/passwd", "Invalid run ID '../../etc/passwd'"},
        {"a run that exists", taken, "Run ID '" + taken + "' is already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = show(ShowRequest(dialogFrom(restartQuestion), true, {}, c.runID), 0);
        const auto* error = answered(reply).as<DaemonResponse::Error>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 30);
        EXPECT_EQ(error->message.rfind(c.message, 0), 0u) << error->message;
    }
    EXPECT_EQ(engine->queue().items().size(), 1u);
}

// A dialog still on the agent's screen when the daemon stopped goes back
// to that agent, which names it in its hello: without a readiness
// restartQuestion, as the attempt under way. A run the daemon no longer knows is
// dismissed there.
TEST_F(EngineKeptRunsTest, ARunStillOnScreenIsHandedBackAndAnUnknownOneDismissed)
{
    auto before = agent(1001);
    const std::string runID = queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001));
    ASSERT_TRUE(waitFor(*before, "readiness"));
    before->answer(readyToShow());
    ASSERT_TRUE(waitFor(*before, "present"));

    restart();
    const std::string unknown = randomUUID();
    auto hand = agent(1001, SessionKind::aqua, false, {runID, unknown});
    ASSERT_TRUE(drive([&] { return hand->pending->size() == 2; })) << log.joined();
    std::optional<PresentRequest> presented;
    std::optional<std::string> dismissed;
    for (const HandAgent::Pending& pending : *hand->pending) {
        if (const auto* present = pending.request.as<AgentRequest::Present>())
            presented = present->request;
        if (const auto* dismiss = pending.request.as<AgentRequest::Dismiss>())
            dismissed = dismiss->runID;
    }
    ASSERT_TRUE(presented) << "handed back without a readiness restartQuestion: " << hand->nextCase();
    EXPECT_EQ(presented->run.id, runID);
    EXPECT_EQ(presented->run.attempts, 0) << "a run handed back is the attempt under way";
    EXPECT_EQ(dismissed, unknown);
    EXPECT_EQ(countLines("Handing the run back to uid 1001's agent, which still shows it"), 1u);
}

// Alice's dialog was on her screen when the daemon stopped, and her agent
// does not come back: bob is at the console now. His agent is never
// handed her run, not even when it names it; the run waits for her, and
// her next agent is asked as for any run.
TEST_F(EngineKeptRunsTest, ARunWhoseOwnersAgentIsGoneWaitsForItsOwner)
{
    auto before = agent(1001);
    const std::string runID = queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001));
    ASSERT_TRUE(waitFor(*before, "readiness"));
    before->answer(readyToShow());
    ASSERT_TRUE(waitFor(*before, "present"));

    machine->console = ConsoleUser{"bob", 1002, 1002};
    restart();
    auto bobs = agent(1002, SessionKind::aqua, false, {runID});
    ASSERT_TRUE(waitFor(*bobs, "dismiss")) << "what he names but may not show leaves his screen";
    EXPECT_EQ(bobs->pending->front().request.as<AgentRequest::Dismiss>()->runID, runID);
    bobs->answer(AgentResponse(AgentResponse::Ok{}));
    settle();
    EXPECT_TRUE(bobs->pending->empty()) << bobs->nextCase();
    ASSERT_EQ(engine->queue().items().size(), 1u);
    EXPECT_EQ(engine->queue().items().front().id, runID);

    machine->console = ConsoleUser{"alice", 1001, 1001};
    run(engine->consoleChanged());
    auto hers = agent(1001, SessionKind::aqua, false);
    ASSERT_TRUE(waitFor(*hers, "readiness"));
    hers->answer(readyToShow());
    ASSERT_TRUE(waitFor(*hers, "present"));
    EXPECT_EQ(hers->pending->front().request.as<AgentRequest::Present>()->request.run.id, runID);
}

// A run goes back only to the agent its lane would choose: the console
// user's agent that names a queued login-window notice (its identifier is
// no secret) is not handed it, and neither is the login window's agent a
// dialog of the console user's. Each only has the run dismissed, and the
// run goes to the agent of its lane.
TEST_F(EngineKeptRunsTest, ARunIsHandedBackOnlyToTheAgentItsLaneWouldChoose)
{
    const std::string notice =
        queuedID(show(ShowRequest(dialogFrom(R"({"ID": "n", "Title": "t", "Style": "loginwindow"})"), false, {}), 0));
    auto alices = agent(1001, SessionKind::aqua, false, {notice});
    // The pass the show started may hold the lane while the agent
    // registers; the tick's next pass comes then.
    pass();
    ASSERT_TRUE(waitFor(*alices, "dismiss")) << "the console user's agent is not the login window's";
    EXPECT_EQ(alices->pending->front().request.as<AgentRequest::Dismiss>()->runID, notice);
    alices->answer(AgentResponse(AgentResponse::Ok{}));
    settle();
    EXPECT_TRUE(alices->pending->empty()) << alices->nextCase();

    ASSERT_EQ(engine->queue().items().size(), 1u);

    // Over again with neither agent there when the dialog is queued.
    restart();
    const std::string question = queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 0));
    auto greeter = agent(0, SessionKind::loginwindow, false, {question});
    pass();
    ASSERT_TRUE(drive([&] { return greeter->pending->size() == 2; })) << log.joined();
    std::vector<std::string> asked;
    for (const HandAgent::Pending& pending : *greeter->pending) {
        if (const auto* present = pending.request.as<AgentRequest::Present>())
            asked.push_back("present " + present->request.run.id);
        if (const auto* dismiss = pending.request.as<AgentRequest::Dismiss>())
            asked.push_back("dismiss " + dismiss->runID);
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"dismiss " + question, "present " + notice}));
    EXPECT_EQ(countLines("Handing the run back"), 0u);
}

// The person's answer was in when the daemon stopped, before it was
// applied: the restarted daemon applies it from its file, once, and never
// shows the run again. When the state already holds it, it is not applied
// a second time.
TEST_F(EngineKeptRunsTest, AnAnsweredWorkflowRunIsAppliedOnce)
{
    configureDocument(std::string(R"({"Dialogs": [)") + restartQuestion + R"(], "Workflows": [{"ID": "patch", "DialogID": "q",
        "Triggers": ["manual"], "Deferral": {"MaxDeferrals": 3}}]})");
    QueuedRun run(randomUUID(), dialogFrom(restartQuestion), "patch", 0, std::nullopt, clock.now());
    RunResult deferred;
    deferred.outcome = RunOutcome::deferred;
    deferred.button = "later";
    deferred.deferMinutes = 15;
    leaveAnswered(run, std::nullopt, KeptRun::Phase::answered, deferred);

    restart();
    auto hand = agent(1001);
    ASSERT_TRUE(drive([&] { return !kept(run.id); })) << log.joined();
    std::optional<WorkflowState> state = StateStore(paths.state()).state("patch");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->deferralsUsed, 1);
    EXPECT_EQ(state->lastResult->runID, run.id);
    EXPECT_TRUE(engine->queue().items().empty());
    EXPECT_TRUE(hand->pending->empty()) << "never shown again: " << hand->nextCase();

    // Stopped again between the save and its file's removal.
    leaveAnswered(run, std::nullopt, KeptRun::Phase::answered, deferred);
    restart();
    ASSERT_TRUE(drive([&] { return !kept(run.id); })) << log.joined();
    state = StateStore(paths.state()).state("patch");
    EXPECT_EQ(state->deferralsUsed, 1) << "not applied twice";
    EXPECT_EQ(countLines("Result applied before the daemon stopped"), 1u);
}

// Root scripts of a pressed button start at most once: a daemon that
// stopped after it said they were starting does not start them again.
TEST_F(EngineKeptRunsTest, RootScriptsOfAnAnswerStartAtMostOnce)
{
    const fs::path marks = folder.path() / "marks";
    configureDocument(R"({"Scripts": [{"ID": "mark", "Content": "#!/bin/sh\necho ran >> )" + marks.string() +
                      R"(\n"}]})");
    const Dialog dialog = dialogFrom(R"({"ID": "s", "Title": "Fix it?", "Buttons": [{"ID": "fix", "Label": "Fix",
        "Actions": [{"Type": "RunScript", "ScriptID": "mark"}]}]})");
    RunResult pressed;
    pressed.outcome = RunOutcome::button;
    pressed.button = "fix";
    struct Case {
        KeptRun::Phase phase;
        std::size_t runs;
    };
    for (const Case c : {Case{KeptRun::Phase::acting, 0}, Case{KeptRun::Phase::answered, 1}}) {
        fs::remove(marks);
        const QueuedRun run(randomUUID(), dialog, std::nullopt, 0, std::nullopt, clock.now());
        leaveAnswered(run, 0, c.phase, pressed);
        restart();
        ASSERT_TRUE(drive([&] { return engine->keptResult(run.id) != nullptr && !kept(run.id); })) << log.joined();
        std::ifstream in(marks);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        EXPECT_EQ(lines, c.runs);
        EXPECT_EQ(engine->keptResult(run.id)->button, "fix");
    }
    EXPECT_EQ(countLines("The daemon stopped while the button's root scripts or policies ran; they are not run again"),
              1u);
}

// A button whose first root script ran when the daemon restarted: in a
// unit of its own that script outlived the daemon, and the next daemon
// starts the button's script after it, once; as the daemon's child it ended
// with the daemon, and nothing after it starts, which the log says.
TEST_F(EngineKeptRunsTest, AButtonCutShortInItsScriptGoesOnAfterIt)
{
    const fs::path marks = folder.path() / "marks";
    configureDocument("{" + markingScripts(marks) + "}");
    const Dialog dialog = dialogFrom(R"({"ID": "s", "Title": "Fix it?", "Buttons": [{"ID": "fix", "Label": "Fix",
        "Actions": [{"Type": "RunScript", "ScriptID": "a"}, {"Type": "RunScript", "ScriptID": "b"}]}]})");
    RunResult pressed;
    pressed.outcome = RunOutcome::button;
    pressed.button = "fix";
    struct Case {
        const char* name;
        bool asChild;
        std::string marked;
        std::string line;
    };
    const Case cases[] = {
        {"in a unit of its own", false, "b\n",
         R"(The button's action runScript(id: "a") ran while the daemon restarted; starting the actions after it: runScript(id: "b"))"},
        {"as the daemon's child", true, "",
         R"(The daemon stopped while the button's action runScript(id: "a") ran as its child, which ended with it; not started: runScript(id: "b"))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks);
        const QueuedRun run(randomUUID(), dialog, std::nullopt, 0, std::nullopt, clock.now());
        leaveAnswered(run, 0, KeptRun::Phase::acting, pressed, KeptRun::StartedAction{0, c.asChild});
        restart();
        ASSERT_TRUE(drive([&] { return engine->keptResult(run.id) != nullptr && !kept(run.id); })) << log.joined();
        EXPECT_EQ(contentsOf(marks), c.marked);
        EXPECT_EQ(countLines(c.line), 1u) << log.joined();
        EXPECT_EQ(engine->keptResult(run.id)->button, "fix");
    }
}

// When that they start cannot be kept on disk (a full /var), a button's
// root scripts do not start at all, and the run fails saying why: a
// restart would otherwise finish it again from its answer and start them
// a second time.
TEST_F(EngineKeptRunsTest, RootScriptsDoNotStartWhenTheirStartCannotBeKept)
{
    const fs::path marks = folder.path() / "marks";
    configureDocument(R"({"Scripts": [{"ID": "mark", "Content": "#!/bin/sh\necho ran >> )" + marks.string() +
                      R"(\n"}]})");
    const Dialog dialog = dialogFrom(R"({"ID": "s", "Title": "Fix it?", "Buttons": [{"ID": "fix", "Label": "Fix",
        "Actions": [{"Type": "RunScript", "ScriptID": "mark"}]}]})");
    auto hand = agent(1001);
    const std::string runID = queuedID(show(ShowRequest(dialog, false, {}), 0));
    // Its answer's file cannot be written: a folder stands in its place.
    fs::create_directories(runs() / (runID + ".answer.json") / "in-the-way");
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(readyToShow());
    ASSERT_TRUE(waitFor(*hand, "present"));
    hand->answer(answeredWith("fix"));
    ASSERT_TRUE(drive([&] { return engine->keptResult(runID) != nullptr; })) << log.joined();

    const RunResult* result = engine->keptResult(runID);
    EXPECT_EQ(result->exitCode, rawValue(ExitCode::internalError));
    EXPECT_NE(result->message.value_or("").find("not started"), std::string::npos) << result->message.value_or("");
    EXPECT_FALSE(fs::exists(marks)) << "the script ran";
    EXPECT_EQ(countLines("The button's root scripts or policies are not started, and the run fails"), 1u)
        << log.joined();
}

// A workflow that left the configuration while the daemon was away takes
// its waiting runs with it; runs of an earlier boot are not brought back.
TEST_F(EngineKeptRunsTest, RunsOfAWorkflowThatLeftOrOfAnEarlierBootAreDropped)
{
    configureDocument(std::string(R"({"Dialogs": [)") + restartQuestion +
                      R"(], "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"]}]})");
    ASSERT_TRUE(answered([&] {
                    auto reply = std::make_shared<std::optional<DaemonResponse>>();
                    auto ask = [](Engine* engine,
                                  std::shared_ptr<std::optional<DaemonResponse>> reply) -> asio::awaitable<void> {
                        *reply = co_await engine->manualTrigger("patch", Caller{0, 1});
                    };
                    asio::co_spawn(context, ask(engine.get(), reply), asio::detached);
                    return reply;
                }())
                    .as<DaemonResponse::Ok>());
    ASSERT_EQ(engine->queue().items().size(), 1u);
    const std::string workflowRun = engine->queue().items().front().id;
    const std::string oneOff = queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001));
    ASSERT_TRUE(drive([&] { return kept(workflowRun) && kept(oneOff); }));

    folder.write("data/ManagedPreferences/com.copperfen.Tallowick.plist",
                 toPlist(parseJSON(std::string(R"({"Dialogs": [)") + restartQuestion + "]}"), PlistFormat::xml));
    restart();
    ASSERT_EQ(engine->queue().items().size(), 1u);
    EXPECT_EQ(engine->queue().items().front().id, oneOff);
    EXPECT_FALSE(kept(workflowRun));

    machine->bootID = "BOOT-2";
    restart();
    EXPECT_TRUE(engine->queue().items().empty());
    EXPECT_FALSE(kept(oneOff));
    EXPECT_EQ(countLines("1 runs kept from an earlier boot were dropped"), 1u);
}

// Ten times the runs a busy machine has queued come back in their order:
// priority first, then the time they were queued.
TEST_F(EngineKeptRunsTest, ManyRunsComeBackInTheirOrder)
{
    constexpr int count = 500;
    std::vector<QueuedRun> queued;
    PresentationQueue expected;
    fs::create_directories(runs());
    const Priority priorities[] = {Priority::low, Priority::normal, Priority::high, Priority::critical};
    for (int i = 0; i < count; ++i) {
        Dialog dialog = dialogFrom(restartQuestion);
        QueuedRun run(randomUUID(), dialog, std::nullopt, 0, priorities[i % 4], Date{1000.0 + (i * 7919) % count}, 1001);
        std::ofstream(runs() / (run.id + ".json")) << encodeKeptRun(run, 1001, machine->bootID);
        expected.enqueue(run);
    }
    restart();
    ASSERT_EQ(engine->queue().items().size(), static_cast<std::size_t>(count)) << log.joined();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(engine->queue().items()[i].priority, expected.items()[i].priority) << i;
        EXPECT_EQ(engine->queue().items()[i].enqueuedAt, expected.items()[i].enqueuedAt) << i;
    }
    EXPECT_EQ(countLines("Kept across the restart: 500 runs waiting to be shown or on screen, 0 answered runs to finish"),
              1u);
}

// A user's runs are charged to it again, as they were before the restart,
// and count towards the dialogs it may have waiting: the bound holds
// across restarts.
TEST_F(EngineKeptRunsTest, AUsersRunsAreChargedToItAgainAndStillBounded)
{
    PeerLimits limits;
    limits.queuedRunsPerUser = 2;
    auto ledger = Ledger::create(limits);
    auto place = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    auto charged = [&] {
        ShowContext context;
        context.charge = std::make_shared<Ledger::Charge>(*ledger->charge(place->account(), 0));
        context.charge->resize(ledger->limits().bytesPerRequest);
        return context;
    };
    std::vector<std::string> runIDs;
    for (int i = 0; i < 2; ++i)
        runIDs.push_back(queuedID(show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001, charged())));

    auto after = Ledger::create(limits);
    auto afterPlace = after->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    restart([after](std::uint32_t uid, std::size_t bytes) {
        return after->restore(uid, Ledger::Pool::sessionUsers, bytes);
    });
    std::size_t held = 0;
    for (const std::string& runID : runIDs) {
        ASSERT_TRUE(engine->holdings().count(runID)) << runID;
        const std::size_t bytes = engine->holdings().at(runID).bytes();
        const std::int64_t before = HeapMeter::threadBytes();
        const Dialog copy = engine->queue().items().front().dialog;
        EXPECT_GE(static_cast<std::int64_t>(bytes), HeapMeter::threadBytes() - before);
        held += bytes;
    }
    EXPECT_EQ(after->bytes(1001, Ledger::Pool::sessionUsers), held);

    ShowContext context;
    context.charge = std::make_shared<Ledger::Charge>(*after->charge(afterPlace->account(), 0));
    context.charge->resize(after->limits().bytesPerRequest);
    const auto reply = show(ShowRequest(dialogFrom(restartQuestion), false, {}), 1001, std::move(context));
    const auto* refused = answered(reply).as<DaemonResponse::Error>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 20);
    EXPECT_NE(refused->message.find("has 2 dialogs waiting to be shown"), std::string::npos) << refused->message;
}

} // namespace

// An OnComplete list that a restart cut short while its first script ran:
// in a unit of its own that script outlived the daemon, and the next
// daemon carries out what came after it, once; as the daemon's child it
// ended with the daemon, and what came after it is not carried out, which
// the log and the caller that waits for the completion are told.
TEST_F(EngineKeptRunsTest, AnOnCompleteListCutShortGoesOnAfterTheScriptUnderWay)
{
    const fs::path marks = folder.path() / "marks";
    configureDocument("{" + markingScripts(marks) + R"(, "Dialogs": [)" + restartQuestion +
                      R"(], "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"],
                          "OnComplete": [{"Type": "RunScript", "ScriptID": "a"}, {"Type": "RunScript", "ScriptID": "b"}]}]})");
    struct Case {
        const char* name;
        bool asChildren;
        std::string marked;
        std::string line;
    };
    const Case cases[] = {
        {"in a unit of its own", false, "b\n",
         R"(OnComplete action runScript(id: "a") ran while the daemon restarted; carrying out the actions after it: runScript(id: "b"))"},
        {"as the daemon's child", true, "",
         R"(The daemon stopped while OnComplete action runScript(id: "a") ran as its child, which ended with it; not carried out: runScript(id: "b"))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks);
        KeptActions list = patchList(0, c.asChildren);
        list.requestID = randomUUID();
        const fs::path file = leaveList(list);
        restart();

        // The caller that lost the daemon asks for its request again.
        const auto asked = result(*list.requestID, 0, true);
        const DaemonResponse& reply = answered(asked);
        if (c.asChildren) {
            const auto* error = reply.as<DaemonResponse::Error>();
            ASSERT_TRUE(error) << XPCCodec::encode(reply);
            EXPECT_EQ(error->message, c.line);
        } else {
            EXPECT_TRUE(reply.as<DaemonResponse::Ok>()) << XPCCodec::encode(reply);
        }
        EXPECT_EQ(contentsOf(marks), c.marked);
        EXPECT_EQ(countLines(c.line), 1u) << log.joined();
        EXPECT_TRUE(drive([&] { return !fs::exists(file); })) << "the list's file is left";
    }
    EXPECT_EQ(countLines("Workflow completed"), 1u) << log.joined();
}

// While a completion's OnComplete list runs its root scripts, the list is
// on disk; once it has ended, nothing of it is left.
TEST_F(EngineKeptRunsTest, AnOnCompleteListIsKeptOnlyWhileItRuns)
{
    const fs::path marks = folder.path() / "marks";
    const fs::path lists = paths.state() / "Actions";
    configureDocument(std::string(R"({"Scripts": [{"ID": "look", "Content": "#!/bin/sh\nls )") + lists.string() +
                      " >> " + marks.string() + R"(\n"}], "Dialogs": [)" + restartQuestion +
                      R"(], "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"],
                          "OnComplete": [{"Type": "OpenURL", "URL": "https://example.com"}, {"Type": "RunScript", "ScriptID": "look"}]}]})");
    auto reply = std::make_shared<std::optional<DaemonResponse>>();
    auto ask = [](Engine* engine, std::shared_ptr<std::optional<DaemonResponse>> reply) -> asio::awaitable<void> {
        *reply = co_await engine->complete("patch", Caller{0, 4711}, randomUUID());
    };
    asio::co_spawn(context, ask(engine.get(), reply), asio::detached);
    EXPECT_TRUE(answered(reply).as<DaemonResponse::Ok>());
    const std::string listed = contentsOf(marks);
    EXPECT_EQ(listed.size(), 36u + 6u) << listed;
    EXPECT_TRUE(listed.ends_with(".json\n")) << listed;
    EXPECT_TRUE(drive([&] { return fs::is_empty(lists); }));
}

// A button's root scripts are each marked on disk with their place, in the
// answer's file, just before they start. A daemon that stops anywhere
// between those writes carries the button out in full once: before the
// first mark, from its answer; after one, from the script after it.
TEST_F(EngineKeptRunsTest, AButtonStoppedBetweenItsMarksIsCarriedOutInFullOnce)
{
    const fs::path marks = folder.path() / "marks";
    const fs::path seen = folder.path() / "seen";
    // "a" keeps a copy of the run's files as they are while it runs.
    configureDocument(R"({"Scripts": [{"ID": "a", "Content": "#!/bin/sh\ncp )" + runs().string() +
                      R"(/$TALLOWICK_RUN.json )" + seen.string() + R"(.run\ncp )" + runs().string() +
                      R"(/$TALLOWICK_RUN.answer.json )" + seen.string() + R"(.answer\necho a >> )" + marks.string() +
                      R"(\n"}, {"ID": "b", "Content": "#!/bin/sh\necho b >> )" + marks.string() + R"(\n"}]})");
    const Dialog dialog = dialogFrom(R"({"ID": "s", "Title": "Fix it?", "Buttons": [{"ID": "fix", "Label": "Fix",
        "Actions": [{"Type": "SetState", "Key": "k", "Value": "v"}, {"Type": "RunScript", "ScriptID": "a"},
                    {"Type": "RunScript", "ScriptID": "b"}]}]})");

    // Pressed on screen: when "a" runs, the mark before it names it.
    auto hand = agent(1001);
    const std::string runID = queuedID(show(ShowRequest(dialog, false, {}), 0));
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(readyToShow());
    ASSERT_TRUE(waitFor(*hand, "present"));
    hand->answer(answeredWith("fix"));
    ASSERT_TRUE(drive([&] { return engine->keptResult(runID) != nullptr; })) << log.joined();
    EXPECT_EQ(contentsOf(marks), "a\nb\n");
    const KeptRun atA = decodeKeptRun(contentsOf(seen.string() + ".run"), contentsOf(seen.string() + ".answer"), runID);
    EXPECT_EQ(atA.phase, KeptRun::Phase::acting);
    EXPECT_EQ(atA.startedAction, (KeptRun::StartedAction{1, true}));

    // Stopped between the writes: what each leaves on disk.
    RunResult pressed;
    pressed.outcome = RunOutcome::button;
    pressed.button = "fix";
    struct Case {
        const char* name;
        KeptRun::Phase phase;
        std::optional<KeptRun::StartedAction> started;
        std::string marked;
    };
    const Case cases[] = {
        {"before the first mark", KeptRun::Phase::answered, std::nullopt, "a\nb\n"},
        {"after the mark of a", KeptRun::Phase::acting, KeptRun::StartedAction{1, false}, "b\n"},
        {"after the mark of b", KeptRun::Phase::acting, KeptRun::StartedAction{2, false}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks);
        const QueuedRun run(randomUUID(), dialog, std::nullopt, 0, std::nullopt, clock.now());
        leaveAnswered(run, 0, c.phase, pressed, c.started);
        restart();
        ASSERT_TRUE(drive([&] { return engine->keptResult(run.id) != nullptr && !kept(run.id); })) << log.joined();
        EXPECT_EQ(contentsOf(marks), c.marked);
    }
}

// A completion's OnComplete list is written before the state that completes
// the workflow. A daemon that stops between the two finds the completion
// not saved and begins nothing of the list: a run's answer, applied anew,
// completes the workflow and carries out its list once; an
// administrator's completion is lost whole, which its waiting caller is
// told. Stopped after the save, the list is carried out in full once.
TEST_F(EngineKeptRunsTest, ACompletionStoppedBetweenItsListAndItsSaveIsCarriedOutInFullOnceOrNotBegun)
{
    const fs::path marks = folder.path() / "marks";
    configureDocument("{" + markingScripts(marks) + R"(, "Dialogs": [)" + restartQuestion +
                      R"(], "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"],
                          "Completion": {"ButtonIDs": ["yes"]},
                          "OnComplete": [{"Type": "RunScript", "ScriptID": "a"}, {"Type": "RunScript", "ScriptID": "b"}]}]})");
    const char* const unsaved =
        "The daemon stopped before the completion was saved; none of its OnComplete actions was carried out";
    struct Case {
        const char* name;
        bool byARun;
        bool saved;
        std::string marked;
    };
    const Case cases[] = {
        {"an administrator's, saved", false, true, "a\nb\n"},
        {"an administrator's, not saved", false, false, ""},
        {"a run's answer, not saved", true, false, "a\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks);
        StateStore(paths.state()).deleteState("patch");
        const std::size_t completedBefore = countLines("Workflow completed");
        KeptActions list = patchList(std::nullopt);
        QueuedRun run(randomUUID(), dialogFrom(restartQuestion), "patch", 0, std::nullopt, clock.now());
        if (c.byARun) {
            RunResult pressed;
            pressed.outcome = RunOutcome::button;
            pressed.button = "yes";
            leaveAnswered(run, std::nullopt, KeptRun::Phase::answered, pressed);
            list.runID = run.id;
        } else {
            list.requestID = randomUUID();
        }
        if (c.saved) {
            WorkflowState completed("patch", 1);
            completed.status = WorkflowStatus::completed;
            completed.completedAt = clock.now();
            StateStore(paths.state()).save(completed);
        }
        const fs::path file = leaveList(list);
        restart();

        if (c.byARun) {
            ASSERT_TRUE(drive([&] { return !kept(run.id) && fs::is_empty(file.parent_path()); })) << log.joined();
            EXPECT_EQ(StateStore(paths.state()).state("patch")->status, WorkflowStatus::completed);
        } else {
            const auto asked = result(*list.requestID, 0, true);
            const DaemonResponse& reply = answered(asked);
            if (c.saved) {
                EXPECT_TRUE(reply.as<DaemonResponse::Ok>()) << XPCCodec::encode(reply);
            } else {
                const auto* error = reply.as<DaemonResponse::Error>();
                ASSERT_TRUE(error) << XPCCodec::encode(reply);
                EXPECT_EQ(error->message, unsaved);
            }
            EXPECT_TRUE(drive([&] { return !fs::exists(file); })) << "the list's file is left";
        }
        EXPECT_EQ(contentsOf(marks), c.marked);
        EXPECT_EQ(countLines("Workflow completed") - completedBefore, c.marked.empty() ? 0u : 1u) << log.joined();
    }
    EXPECT_EQ(countLines(unsaved), 2u);
}

// While a completion's OnComplete list still has scripts to run, the
// workflow's status is "presenting", as while a run's answer is applied;
// "completed" once the list has ended. The same for a list a restart
// brought back.
TEST_F(EngineKeptRunsTest, AWorkflowIsCompletedOnlyOnceItsListHasEnded)
{
    const fs::path marks = folder.path() / "marks";
    const fs::path go = folder.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // "a" waits until the test lets it end.
    configureDocument(R"({"Scripts": [{"ID": "a", "Content": "#!/bin/sh\necho a >> )" + marks.string() +
                      "\\nread line < " + go.string() + R"(\n"}, {"ID": "b", "Content": "#!/bin/sh\necho b >> )" +
                      marks.string() + R"(\n"}], "Dialogs": [)" + restartQuestion +
                      R"(], "Workflows": [{"ID": "patch", "DialogID": "q", "Triggers": ["manual"],
                          "OnComplete": [{"Type": "RunScript", "ScriptID": "a"}, {"Type": "RunScript", "ScriptID": "b"}]}]})");
    auto letAEnd = [&] {
        return test::waitUntil([&] {
            const int fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return false;
            const bool written = ::write(fd, "\n", 1) == 1;
            ::close(fd);
            return written;
        });
    };
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "brought back by a restart" : "completed by an administrator");
        fs::remove(marks);
        std::shared_ptr<std::optional<DaemonResponse>> reply;
        if (restarted) {
            WorkflowState completed("patch", 1);
            completed.status = WorkflowStatus::completed;
            StateStore(paths.state()).save(completed);
            KeptActions list = patchList(std::nullopt);
            list.requestID = randomUUID();
            (void)leaveList(list);
            restart();
            reply = result(*list.requestID, 0, true);
        } else {
            reply = std::make_shared<std::optional<DaemonResponse>>();
            auto ask = [](Engine* engine, std::shared_ptr<std::optional<DaemonResponse>> reply) -> asio::awaitable<void> {
                *reply = co_await engine->complete("patch", Caller{0, 4711}, randomUUID());
            };
            asio::co_spawn(context, ask(engine.get(), reply), asio::detached);
        }
        ASSERT_TRUE(drive([&] { return contentsOf(marks) == "a\n"; })) << log.joined();
        EXPECT_EQ(statusOf("patch"), WorkflowStatus::presenting);
        ASSERT_TRUE(letAEnd());
        EXPECT_TRUE(answered(reply).as<DaemonResponse::Ok>()) << XPCCodec::encode(**reply);
        EXPECT_EQ(contentsOf(marks), "a\nb\n");
        EXPECT_EQ(statusOf("patch"), WorkflowStatus::completed);
    }
}
