// Finishing workflow runs inside the engine, on a manual clock: the stage
// a run presents as deferrals and runs are used up, the state and the status
// report after every answer, completion by button and by condition, the
// OnComplete actions, and saves that race a finish.

#include "EngineFixture.hpp"
#include "StatusReportEntry.hpp"

#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tallowick;
using tallowick::testing::HandAgent;

namespace {

namespace fs = std::filesystem;

using tallowick::testing::root;

AgentResponse answered(RunOutcome outcome, std::optional<std::string> button = std::nullopt,
                       std::optional<std::int64_t> deferMinutes = std::nullopt)
{
    RunResult result;
    result.outcome = outcome;
    result.button = std::move(button);
    result.deferMinutes = deferMinutes;
    return AgentResponse(AgentResponse::Result{result});
}

AgentResponse deferred(std::int64_t minutes) { return answered(RunOutcome::deferred, "later", minutes); }
AgentResponse pressed(const std::string& button) { return answered(RunOutcome::button, button); }
AgentResponse dismissed() { return answered(RunOutcome::dismissed); }

// A manual trigger by root that nobody waits for.
asio::awaitable<void> triggerByRoot(std::shared_ptr<Engine> engine, std::string workflowID)
{
    (void)co_await engine->manualTrigger(std::move(workflowID), root);
}

std::vector<std::string> buttonIDs(const Dialog& dialog)
{
    std::vector<std::string> out;
    for (const DialogButton& button : dialog.buttons)
        out.push_back(button.id);
    return out;
}

class EngineFinishTest : public tallowick::testing::EngineTest {
protected:
    // Three stage dialogs s0, s1, s2 (each with a completing button "done"
    // and a deferring "later"), a root script that records its environment
    // in <name>.env, the workflows given.
    void configureWith(const std::string& workflows, const std::string& extraScripts = "",
                       const std::string& extraDialogs = "")
    {
        std::string dialogs;
        for (const char* id : {"s0", "s1", "s2"})
            dialogs += std::string(dialogs.empty() ? "" : ", ") + R"({"ID": ")" + id +
                       R"(", "Title": "Update", "Buttons": [{"ID": "done", "Label": "Done", "Actions": [{"Type": "RunScript", "ScriptID": "press"}]},)"
                       R"( {"ID": "later", "Label": "Later", "Actions": [{"Type": "Defer", "Options": [60, 240]}]}]})";
        configureDocument(R"({"Settings": {"LogLevel": "debug"}, "Scripts": [)" + recorder("after") + ", " + recorder("press") +
                  extraScripts + R"(], "Dialogs": [)" + dialogs + extraDialogs + R"(], "Workflows": )" + workflows + "}");
    }
    // A root script that writes its environment to <id>.env in the folder.
    std::string recorder(const std::string& id) const
    {
        return R"({"ID": ")" + id + R"(", "Content": "env > ')" + (folder.path() / (id + ".env")).string() + R"('"})";
    }
    std::optional<std::string> recorded(const std::string& id)
    {
        if (!fs::exists(folder.path() / (id + ".env")))
            return std::nullopt;
        return readFile(folder.path() / (id + ".env"));
    }
    std::optional<WorkflowState> stored(const std::string& workflowID)
    {
        return StateStore(paths.state()).state(workflowID);
    }
    // The workflow's entry of status.plist: key → text of the value.
    std::map<std::string, std::string> reported(const std::string& workflowID)
    {
        return tallowick::test::statusReportEntry(readFile(paths.statusPlist()), workflowID);
    }
    // A manual trigger; the presentation it starts, up to the present
    // request. Returns the presented run.
    std::optional<QueuedRun> triggerAndPresent(HandAgent& hand, const std::string& workflowID)
    {
        asio::co_spawn(context, triggerByRoot(engine, workflowID), asio::detached);
        if (!drive([&] { return !hand.nextCase().empty(); }))
            return std::nullopt;
        if (hand.nextCase() == "readiness") {
            hand.answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
            if (!waitFor(hand, "present"))
                return std::nullopt;
        }
        if (hand.nextCase() != "present")
            return std::nullopt;
        return hand.pending->front().request.as<AgentRequest::Present>()->request.run;
    }
    // Answers the presentation and waits until its result is stored.
    void answer(HandAgent& hand, const QueuedRun& run, const AgentResponse& response)
    {
        hand.answer(response);
        ASSERT_TRUE(drive([&] { return engine->keptResult(run.id) != nullptr; })) << log.joined();
    }
};

// The stages take over one another as deferrals and runs are used up; the
// last offers no deferral once none is left, and its completing button
// ends the workflow and runs the OnComplete list.
TEST_F(EngineFinishTest, AThreeStageWorkflowEscalatesAndCompletesOnItsButton)
{
    configureWith(R"([{"ID": "w", "Version": 2,
        "Stages": [{"DialogID": "s0", "Until": {"DeferralsUsed": 1}},
                   {"DialogID": "s1", "Until": {"Runs": 3}},
                   {"DialogID": "s2"}],
        "Deferral": {"MaxDeferrals": 2},
        "Completion": {"ButtonIDs": ["done"]},
        "OnComplete": [{"Type": "RunScript", "ScriptID": "after"}, {"Type": "OpenURL", "URL": "https://it.example/done"},
                       {"Type": "SetState", "Key": "k", "Value": "v"}]}])");
    auto hand = agent(1001);

    struct Step {
        const char* name;
        AgentResponse answer;
        std::string presented;
        std::vector<std::string> buttons;
        WorkflowStatus status;
        std::int64_t deferralsUsed;
        std::int64_t runs;
        std::string extensionAttribute;
        std::int64_t stageAfter;
        double wait;  // seconds that pass before the next step
    };
    const Step steps[] = {
        {"first reminder, deferred", deferred(60), "s0", {"done", "later"}, WorkflowStatus::deferred, 1, 1,
         "deferred(1/2)", 1, 3601},
        {"a deferral later: the second stage, dismissed", dismissed(), "s1", {"done", "later"},
         WorkflowStatus::pending, 1, 2, "pending", 1, 0},
        {"the second stage again, deferred for the last time", deferred(240), "s1", {"done", "later"},
         WorkflowStatus::deferred, 2, 3, "deferred(2/2)", 2, 4 * 3600 + 1},
        {"the last stage, without a deferral left", pressed("done"), "s2", {"done"}, WorkflowStatus::completed, 2, 4,
         "completed", 2, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::optional<QueuedRun> run = triggerAndPresent(*hand, "w");
        ASSERT_TRUE(run) << log.joined();
        EXPECT_EQ(run->dialog.id, step.presented);
        EXPECT_EQ(buttonIDs(run->dialog), step.buttons);
        EXPECT_EQ(stored("w")->status, WorkflowStatus::presenting);
        answer(*hand, *run, step.answer);

        const WorkflowState state = *stored("w");
        EXPECT_EQ(state.status, step.status);
        EXPECT_EQ(state.deferralsUsed, step.deferralsUsed);
        EXPECT_EQ(state.runs, step.runs);
        EXPECT_EQ(state.version, 2);
        ASSERT_FALSE(state.history.empty());
        EXPECT_EQ(state.history.back().dialogID, step.presented);
        EXPECT_EQ(state.extensionAttributeValue(2), step.extensionAttribute);

        const auto row = reported("w");
        EXPECT_EQ(row.at("Status"), std::string(rawValue(step.status)));
        EXPECT_EQ(row.at("EA"), step.extensionAttribute);
        EXPECT_EQ(row.at("Runs"), std::to_string(step.runs));
        EXPECT_EQ(row.at("DeferralsUsed"), std::to_string(step.deferralsUsed));
        EXPECT_EQ(row.at("Stage"), std::to_string(step.stageAfter));
        EXPECT_EQ(row.at("LastOutcome"), std::string(rawValue(state.lastResult->outcome)));
        clock.advance(step.wait);
    }

    const WorkflowState done = *stored("w");
    EXPECT_EQ(done.completionReason, "button 'done'");
    EXPECT_TRUE(done.custom.empty());
    EXPECT_EQ(reported("w").at("CompletionReason"), "button 'done'");

    // The pressed button's script saw the run; the OnComplete script did not.
    const std::optional<std::string> press = recorded("press");
    ASSERT_TRUE(press);
    EXPECT_NE(press->find("TALLOWICK_WORKFLOW=w"), std::string::npos);
    EXPECT_NE(press->find("TALLOWICK_BUTTON=done"), std::string::npos);
    const std::optional<std::string> after = recorded("after");
    ASSERT_TRUE(after) << log.joined();
    EXPECT_EQ(after->find("TALLOWICK_"), std::string::npos) << *after;
    EXPECT_NE(after->find("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"), std::string::npos);

    EXPECT_TRUE(log.contains("INFO Result: deferred button=later defer=60m"));
    EXPECT_TRUE(log.contains("INFO Result: button button=done"));
    EXPECT_TRUE(log.contains("NOTICE OnComplete action openURL(\"https://it.example/done\") is not supported in the daemon"))
        << log.joined();
    EXPECT_TRUE(log.contains("NOTICE OnComplete action setState(key: \"k\", value: \"v\") is not supported in the daemon"));
    const auto lines = log.lines();
    const auto notSupported = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("is not supported") != std::string::npos;
    });
    const auto completed = std::find(lines.begin(), lines.end(), "NOTICE Workflow completed");
    ASSERT_NE(completed, lines.end());
    EXPECT_LT(notSupported, completed);
    EXPECT_EQ(countLines("Workflow completed"), 1u);

    // Finished: a further trigger presents nothing.
    asio::co_spawn(context, triggerByRoot(engine, "w"), asio::detached);
    EXPECT_TRUE(drive([&] { return log.contains("DEBUG Not presenting (manual): already completed"); }));
    EXPECT_TRUE(hand->pending->empty());
}

// The completion condition decides before anything is shown, after a
// completing button when the workflow asks for both, and on the periodic
// sweep; no OnComplete list means no "Workflow completed" notice.
TEST_F(EngineFinishTest, ACompletionConditionCompletesWithOrWithoutAPresentation)
{
    const std::string marker = (folder.path() / "installed").string();
    const std::string condition = R"({"Type": "fileExists", "Path": ")" + marker + R"("})";
    configureWith(R"([{"ID": "holds", "DialogID": "s0", "Completion": {"Condition": )" + condition +
                  R"(}, "OnComplete": [{"Type": "RunScript", "ScriptID": "after"}]},
        {"ID": "after-button", "DialogID": "s0",
         "Completion": {"ButtonIDs": ["done"], "RequireConditionAfterButton": true, "Condition": )" +
                  condition + R"(}},
        {"ID": "swept", "DialogID": "s0", "Completion": {"Condition": )" + condition + R"(}}])");
    auto hand = agent(1001);

    // Not yet: the button is pressed, the condition still false.
    std::optional<QueuedRun> presented = triggerAndPresent(*hand, "after-button");
    ASSERT_TRUE(presented);
    answer(*hand, *presented, pressed("done"));
    WorkflowState waiting = *stored("after-button");
    EXPECT_EQ(waiting.status, WorkflowStatus::pending);
    EXPECT_EQ(waiting.buttonSatisfiedAt, clock.now());
    presented = triggerAndPresent(*hand, "swept");
    ASSERT_TRUE(presented);
    answer(*hand, *presented, dismissed());
    EXPECT_EQ(stored("swept")->status, WorkflowStatus::pending);

    // The update lands. A trigger completes "holds" without a dialog.
    folder.write("installed", "");
    run(engine->manualTrigger("holds", root));
    EXPECT_TRUE(hand->pending->empty());
    EXPECT_EQ(stored("holds")->status, WorkflowStatus::completed);
    EXPECT_EQ(stored("holds")->runs, 0);
    EXPECT_TRUE(log.contains("NOTICE Completed without presenting: condition met"));
    EXPECT_EQ(reported("holds").at("Status"), "completed");
    ASSERT_TRUE(recorded("after"));
    EXPECT_EQ(recorded("after")->find("TALLOWICK_"), std::string::npos);
    EXPECT_EQ(countLines("Workflow completed"), 1u);

    // The sweep of the tick completes the other two.
    clock.advance(60);
    run(engine->tick());
    for (const char* id : {"after-button", "swept"}) {
        SCOPED_TRACE(id);
        const WorkflowState state = *stored(id);
        EXPECT_EQ(state.status, WorkflowStatus::completed);
        EXPECT_EQ(state.completionReason, "condition met");
        EXPECT_EQ(state.completedAt, clock.now());
        EXPECT_EQ(reported(id).at("EA"), "completed");
    }
    EXPECT_EQ(countLines("Workflow completed"), 1u);

    // Finished workflows are left alone by later sweeps.
    clock.advance(1000);
    run(engine->tick());
    EXPECT_EQ(stored("swept")->completedAt, clock.now().addingSeconds(-1000));
}

// A save that lands while a finish waits on the pressed button's script:
// an administrator's reset or completion wins and the run's result is
// dropped; the tick's note of a fired schedule is kept beside the result.
TEST_F(EngineFinishTest, ASaveMadeWhileAFinishWaitsOnAScript)
{
    const std::string gate = (folder.path() / "gate").string();
    const std::string slow = R"(, {"ID": "slow", "Content": "while [ ! -e ')" + gate +
                             R"(' ]; do sleep 0.01; done", "TimeoutSeconds": 20})";
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        WorkflowStatus status;
        std::int64_t runs;
        bool triggerFired;
    };
    const Case cases[] = {
        {"reset", [this] { run(engine->reset("w", root)); }, WorkflowStatus::pending, 0, false},
        {"complete", [this] { run(engine->complete("w", root)); }, WorkflowStatus::completed, 0, false},
        {"tick", [this] { run(engine->tick()); }, WorkflowStatus::pending, 1, true},
    };
    auto hand = agent(1001);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(gate);
        configureWith(R"([{"ID": "w", "Version": 4, "Triggers": [{"Type": "schedule", "Interval": 86400}],
            "DialogID": "wait"}])",
                      slow,
                      R"(, {"ID": "wait", "Title": "Installing", "Buttons": [{"ID": "go", "Label": "Go",
                          "Actions": [{"Type": "RunScript", "ScriptID": "slow"}]}]})");
        run(engine->reset("w", root));
        const std::size_t started = countLines("Running script 'slow' as root");
        const std::size_t dropped = countLines("Result not applied");
        const std::optional<QueuedRun> presented = triggerAndPresent(*hand, "w");
        ASSERT_TRUE(presented) << log.joined();
        hand->answer(pressed("go"));
        ASSERT_TRUE(drive([&] { return countLines("Running script 'slow' as root") > started; })) << log.joined();

        // Still finishing: another trigger queues nothing.
        run(engine->manualTrigger("w", root));
        EXPECT_TRUE(engine->queue().items().empty());

        c.meanwhile();
        folder.write("gate", "");
        ASSERT_TRUE(drive([&] { return engine->keptResult(presented->id) != nullptr; })) << log.joined();

        const WorkflowState state = *stored("w");
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(state.runs, c.runs);
        EXPECT_EQ(state.triggerFires.count("schedule#0"), c.triggerFired ? 1u : 0u);
        EXPECT_EQ(countLines("NOTICE Result not applied: the workflow's state was changed meanwhile"),
                  dropped + (c.triggerFired ? 0u : 1u));
    }
}

} // namespace
