// Workflows inside the engine, on a manual clock: triggers and
// consideration, manual triggers, reset and complete, the tick.

#include "EngineFixture.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/LocalizedFormat.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

using namespace tallowick;

namespace {

namespace fs = std::filesystem;

using tallowick::testing::root;
const Caller user{20, 2};

// Fixture on the engine test base, whose manual clock, log, state paths and `run`/`drive` helpers
// the tests use; the helpers below read back what the engine stored, queued or answered.
class EngineWorkflowTest : public tallowick::testing::EngineTest {
protected:
    // One dialog "d" whose message shows the workflow values, and the
    // workflows given.
    void configure(const std::string& workflows)
    {
        // Dialog "d" puts four workflow placeholders into its message, so a test reads a run's
        // workflow values from the resolved message text; `workflows` is spliced in raw as the
        // value of "Workflows", so it must be a JSON array.
        const std::string json =
            R"({"Settings": {"LogLevel": "debug"}, "Dialogs": [{"ID": "d", "Title": "Update", "Message": "runs {{workflow.runs}}, used )"
            R"({{workflow.deferralsUsed}}, left {{workflow.deferralsRemaining}}, by [{{workflow.deadline}}]",)"
            R"( "Buttons": [{"ID": "ok", "Label": "OK"}]}], "Workflows": )" +
            workflows + "}";
        configureDocument(json);
    }
    std::optional<WorkflowState> stored(const std::string& workflowID)
    {
        // A new StateStore on the state directory on each call reads what the engine saved on
        // disk; an empty optional means no state was ever written for that ID.
        return StateStore(paths.state()).state(workflowID);
    }
    std::vector<std::string> queuedWorkflows() const
    {
        std::vector<std::string> out;
        // Keeps the queue's order, and writes "-" for a run without a workflow ID so such runs
        // still appear in the comparison.
        for (const QueuedRun& run : engine->queue().items())
            out.push_back(run.workflowID.value_or("-"));
        return out;
    }
    static std::string error(const DaemonResponse& response)
    {
        // A null result means the response is not an error, shown as "ok"; an error reads as code
        // then message, for example "30 Unknown workflow 'nope'".
        const auto* refused = response.as<DaemonResponse::Error>();
        return refused ? std::to_string(refused->code) + " " + refused->message : "ok";
    }
};

TEST_F(EngineWorkflowTest, AFiredTriggerQueuesTheStageDialogWithTheWorkflowValuesOnce)
{
    // "b" is listed before "a", yet the log and the queue expect a then b, and "c" waits on
    // unlock, so a login fire must skip it.
    configure(R"([{"ID": "b", "Triggers": ["login"], "DialogID": "d", "Deferral": {"MaxDeferrals": 2}},
                  {"ID": "a", "Triggers": ["login"], "DialogID": "d"},
                  {"ID": "c", "Triggers": ["unlock"], "DialogID": "d"}])");
    run(engine->fire(TriggerKind::login));
    EXPECT_TRUE(log.contains("DEBUG Trigger login → a, b")) << log.joined();
    EXPECT_EQ(queuedWorkflows(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.contains("INFO Queued stage 0 dialog 'd' (login)"));

    const QueuedRun& run = engine->queue().items()[1];
    // Run 1 is "b", whose MaxDeferrals of 2 shows as "left 2"; "a" has no Deferral and shows "left
    // ∞"; with no deadline the brackets stay empty.
    EXPECT_EQ(run.dialog.message->resolved({}), "runs 0, used 0, left 2, by []");
    EXPECT_EQ(engine->queue().items()[0].dialog.message->resolved({}), "runs 0, used 0, left ∞, by []");
    EXPECT_EQ(run.stage, 0);
    EXPECT_FALSE(run.hasWaiter);
    EXPECT_FALSE(run.targetUID);
    // 36 characters is the length of a hyphenated UUID text.
    EXPECT_EQ(run.id.size(), 36u);
    EXPECT_EQ(stored("b")->status, WorkflowStatus::queued);

    // Already queued: considered again, nothing happens.
    auto queuedLines = [&] {
        const auto all = log.lines();
        return std::count(all.begin(), all.end(), "INFO Queued stage 0 dialog 'd' (login)");
    };
    // `this->` is needed because the local `run` above hides the fixture's `run`.
    this->run(engine->fire(TriggerKind::login));
    EXPECT_EQ(engine->queue().items().size(), 2u);
    EXPECT_EQ(queuedLines(), 2) << log.joined();
}

TEST_F(EngineWorkflowTest, TheGateTheEligibilityAndAHoldingCompletionConditionDecide)
{
    // One file exists and one does not, so the file conditions below can be made true and false.
    const fs::path present = folder.write("present", "");
    const std::string missing = (folder.path() / "missing").string();
    // Each workflow meets a different refusal: disabled, eligibility unmet, completion condition
    // already met, and a DialogID no dialog has.
    configure(R"([{"ID": "off", "Enabled": false, "Triggers": ["login"], "DialogID": "d"},
                  {"ID": "ineligible", "Triggers": ["login"], "DialogID": "d",
                   "Eligibility": {"Type": "fileExists", "Path": ")" + missing + R"("}},
                  {"ID": "done", "Triggers": ["login"], "DialogID": "d",
                   "Completion": {"Condition": {"Type": "fileExists", "Path": ")" + present.string() + R"("}}},
                  {"ID": "nodialog", "Triggers": ["login"], "DialogID": "absent"}])");
    run(engine->fire(TriggerKind::login));
    EXPECT_TRUE(engine->queue().items().empty()) << log.joined();
    EXPECT_TRUE(log.contains("DEBUG Not presenting (login): disabled"));
    EXPECT_TRUE(log.contains("DEBUG Not presenting (login): not eligible"));
    EXPECT_TRUE(log.contains("NOTICE Completed without presenting: condition met")) << log.joined();
    EXPECT_TRUE(log.contains("ERROR Stage dialog not found"));
    // Only the workflow completed without presenting gets stored state; the disabled and
    // ineligible ones leave none.
    EXPECT_EQ(stored("done")->status, WorkflowStatus::completed);
    EXPECT_FALSE(stored("off"));
    EXPECT_FALSE(stored("ineligible"));
    EXPECT_NE(readFile(paths.statusPlist()).find("completed"), std::string::npos);

    // The file appears: the workflow becomes eligible.
    folder.write("missing", "");
    // With the file present only "ineligible" is queued: "done" stays completed, "off" disabled,
    // and "nodialog" still has no dialog.
    run(engine->fire(TriggerKind::login));
    EXPECT_EQ(queuedWorkflows(), (std::vector<std::string>{"ineligible"}));
}

TEST_F(EngineWorkflowTest, ManualTriggersFollowThePrivilegeAndTheWorkflowsConsent)
{
    // Neither workflow has Triggers, so only manual triggers can queue them; "w" has no
    // UserTriggerable.
    configure(R"([{"ID": "w", "DialogID": "d", "MinIntervalBetweenRuns": 3600},
                  {"ID": "open", "DialogID": "d", "UserTriggerable": true}])");
    struct Case {
        Caller caller;
        std::string workflowID;
        std::string answer;
        std::vector<std::string> queued;
    };
    // Cases run in order against one engine, so each expected queue holds what earlier cases
    // queued. A user asking for "nope" gets 30, not 20: the workflow is looked up before its
    // consent is checked. The last case answers "ok" without a second entry.
    const std::vector<Case> cases = {
        {root, "nope", "30 Unknown workflow 'nope'", {}},
        {user, "nope", "30 Unknown workflow 'nope'", {}},
        {user, "w", "20 Workflow 'w' is not user-triggerable", {}},
        {user, "open", "ok", {"open"}},
        {root, "w", "ok", {"open", "w"}},
        {root, "w", "ok", {"open", "w"}},  // already queued
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error(run(engine->manualTrigger(c.workflowID, c.caller))), c.answer) << c.workflowID;
        EXPECT_EQ(queuedWorkflows(), c.queued) << c.workflowID;
    }
    EXPECT_TRUE(log.contains("INFO Queued stage 0 dialog 'd' (manual)"));
}

TEST_F(EngineWorkflowTest, ResetAndCompleteNeedRootFirstAndWithdrawQueuedRuns)
{
    configure(R"([{"ID": "w", "Version": 3, "DialogID": "d"}])");
    // Both answer 20 even for the unknown "nope": privilege is checked before the workflow is
    // looked up.
    for (const std::string id : {"w", "nope"}) {
        EXPECT_EQ(error(run(engine->reset(id, user))), "20 Root required");
        EXPECT_EQ(error(run(engine->complete(id, user))), "20 Root required");
    }
    EXPECT_EQ(error(run(engine->complete("nope", root))), "30 Unknown workflow 'nope'");

    // A queued run with a caller waiting for it is answered as cancelled.
    ASSERT_EQ(error(run(engine->manualTrigger("w", root))), "ok");
    ASSERT_EQ(engine->queue().items().size(), 1u);
    const std::string runID = engine->queue().items()[0].id;
    std::optional<RunResult> answer;
    // The error argument is ignored; the handler only keeps the result.
    asio::co_spawn(context, engine->waitForResult(runID),
                   [&](std::exception_ptr, RunResult result) { answer = std::move(result); });
    // Waits until the waiter is registered, so the reset below meets a queued run that has a
    // caller waiting on it.
    drive([&] { return engine->waiterCount() == 1; });
    EXPECT_EQ(error(run(engine->reset("w", root))), "ok");
    ASSERT_TRUE(drive([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->outcome, RunOutcome::cancelled);
    EXPECT_EQ(answer->message, "Cancelled");
    // A cancelled answer carries exit code 5.
    EXPECT_EQ(answer->exitCode, 5);
    EXPECT_TRUE(engine->queue().items().empty());
    // The reset state equals a new WorkflowState for the configured ID and Version 3.
    EXPECT_EQ(*stored("w"), WorkflowState("w", 3));
    // Root is logged as uid 0.
    EXPECT_TRUE(log.contains("NOTICE State reset by uid 0"));

    ASSERT_EQ(error(run(engine->manualTrigger("w", root))), "ok");
    EXPECT_EQ(error(run(engine->complete("w", root))), "ok");
    EXPECT_TRUE(engine->queue().items().empty());
    const WorkflowState completed = *stored("w");
    EXPECT_EQ(completed.status, WorkflowStatus::completed);
    EXPECT_EQ(completed.completionReason, "completed by admin");
    // The manual clock has not moved, so completion is stamped with the current time exactly.
    EXPECT_EQ(completed.completedAt, clock.now());
    EXPECT_NE(readFile(paths.statusPlist()).find("completed by admin"), std::string::npos);

    // A consideration now finds the workflow finished.
    EXPECT_EQ(error(run(engine->manualTrigger("w", root))), "ok");
    EXPECT_TRUE(engine->queue().items().empty());

    // A state file of a workflow no longer configured goes.
    StateStore(paths.state()).save(WorkflowState("gone", 1));
    ASSERT_TRUE(fs::exists(paths.state() / "workflow-gone.json"));
    EXPECT_EQ(error(run(engine->reset("gone", root))), "ok");
    EXPECT_FALSE(fs::exists(paths.state() / "workflow-gone.json"));
}

TEST_F(EngineWorkflowTest, TheTickFiresSchedulesAtTheirIntervalAndExpiresWorkflows)
{
    // All three fire every 3600 seconds: "s" is queued, "x" has an ExpiresAt earlier than the
    // clock and expires instead, "off" is disabled and gets no state.
    configure(R"([{"ID": "s", "Triggers": [{"Type": "schedule", "Interval": 3600}], "DialogID": "d"},
                  {"ID": "x", "Triggers": [{"Type": "schedule", "Interval": 3600}], "DialogID": "d",
                   "Completion": {"ExpiresAt": "2020-01-01T00:00:00Z"}},
                  {"ID": "off", "Enabled": false, "Triggers": [{"Type": "schedule", "Interval": 3600}],
                   "DialogID": "d"}])");
    const Date start = clock.now();
    run(engine->tick());
    EXPECT_EQ(queuedWorkflows(), (std::vector<std::string>{"s"}));
    EXPECT_TRUE(log.contains("INFO Queued stage 0 dialog 'd' (schedule)"));
    EXPECT_EQ(stored("s")->triggerFires.at("schedule#0"), start);
    EXPECT_EQ(stored("x")->status, WorkflowStatus::expired);
    EXPECT_TRUE(log.contains("NOTICE Workflow expired"));
    EXPECT_NE(readFile(paths.statusPlist()).find("expired"), std::string::npos);
    EXPECT_FALSE(stored("off"));

    // Half the interval: the recorded fire stays at start.
    clock.advance(1800);
    run(engine->tick());
    EXPECT_EQ(stored("s")->triggerFires.at("schedule#0"), start);
    clock.advance(1800);
    // 3600 seconds after the last fire, exactly the interval, the schedule fires again and records
    // the new time, though "s" is still queued from the first tick.
    run(engine->tick());
    EXPECT_EQ(stored("s")->triggerFires.at("schedule#0"), clock.now());
    // Later schedule fires leave an expired workflow expired.
    EXPECT_EQ(stored("x")->status, WorkflowStatus::expired);
}

// A deferred workflow comes back by itself once its deferral is over.
TEST_F(EngineWorkflowTest, TheTickWakesAWorkflowWhoseDeferralIsOver)
{
    // State is saved before configuring so the engine finds the deferral when it loads;
    // deferredUntil is 60 seconds ahead.
    WorkflowState deferred("w", 1);
    deferred.status = WorkflowStatus::deferred;
    deferred.deferralsUsed = 1;
    deferred.deferredUntil = clock.now().addingSeconds(60);
    StateStore(paths.state()).save(deferred);
    configure(R"([{"ID": "w", "DialogID": "d"}])");
    run(engine->tick());
    EXPECT_TRUE(engine->queue().items().empty());
    clock.advance(60);
    // At exactly deferredUntil the deferral counts as over.
    run(engine->tick());
    EXPECT_EQ(queuedWorkflows(), (std::vector<std::string>{"w"}));
    EXPECT_TRUE(log.contains("INFO Queued stage 0 dialog 'd' (deferral elapsed)"));
    // "used 1" comes from the stored state, not from a new run.
    EXPECT_EQ(engine->queue().items()[0].dialog.message->resolved({}), "runs 0, used 1, left ∞, by []");
}

// A test script that says no gives an ordinary answer: its line is no error.
TEST_F(EngineWorkflowTest, ATestScriptThatSaysNoIsLoggedAsAnAnswerNotAnError)
{
    // The eligibility script exits 1, so "w" is not eligible and nothing is queued.
    configureDocument(R"({"Settings": {"LogLevel": "debug"}, "Dialogs": [{"ID": "d", "Title": "Hello"}],
        "Scripts": [{"ID": "not-yet", "Content": "#!/bin/sh\nexit 1\n"}],
        "Workflows": [{"ID": "w", "Triggers": ["login"], "DialogID": "d",
                       "Eligibility": {"Type": "script", "ScriptID": "not-yet"}}]})");
    run(engine->fire(TriggerKind::login));
    EXPECT_TRUE(engine->queue().items().empty());
    EXPECT_TRUE(log.contains("INFO Script 'not-yet' exited 1")) << log.joined();
    // `rfind` from position 0 matches only at the start, so no line may begin with ERROR.
    for (const std::string& line : log.lines())
        EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
}

// The rollout's firm stage of docs/patterns.md: each language variant
// writes the deadline as its readers do, in this machine's time zone.
TEST_F(EngineWorkflowTest, TheDeadlineIsWrittenInTheLanguageOfEachText)
{
    configureDocument(R"({"Dialogs": [{"ID": "update-firm",
        "Title": {"en": "Security updates are waiting", "de": "Sicherheitsupdates warten"},
        "Message": {"en": "From **{{workflow.deadline}}** they are installed without asking.",
                    "de": "Ab dem **{{workflow.deadline}}** werden sie ohne Nachfrage installiert."},
        "Buttons": [{"ID": "later", "Label": {"en": "In an hour", "de": "In einer Stunde"}}]}],
        "Workflows": [{"ID": "security-updates", "Triggers": ["login"], "DialogID": "update-firm",
                       "Deferral": {"MaxDeferrals": 5, "Deadline": "2027-01-29T08:00:00Z"}}]})");
    run(engine->fire(TriggerKind::login));
    ASSERT_EQ(queuedWorkflows(), (std::vector<std::string>{"security-updates"}));
    // `parse` gives an optional; the literal is the same deadline as in the configuration.
    const Date deadline = *FlexibleDate::parse("2027-01-29T08:00:00Z");
    const LocalizedText& message = *engine->queue().items()[0].dialog.message;
    // "de-DE" resolves to the "de" text and "en-GB" to the "en" text; each text formats the
    // deadline for its own language, German with formatDateTime and English with
    // Engine::formatDate.
    EXPECT_EQ(message.resolved({"de-DE"}),
              "Ab dem **" + formatDateTime(deadline, "de") + "** werden sie ohne Nachfrage installiert.");
    EXPECT_EQ(message.resolved({"en-GB"}),
              "From **" + Engine::formatDate(deadline) + "** they are installed without asking.");
    // German day, month and year: 08:00 UTC is still the 28th west of UTC-8.
    EXPECT_THAT(message.resolved({"de"}), ::testing::ContainsRegex("\\*\\*(29|28)\\.01\\.2027, "));
}

} // namespace

namespace {

TEST_F(EngineWorkflowTest, ReportedSessionEventsFireTheirWorkflowsAndALaunchOnlyItsApplications)
{
    // "lower" differs from "player" only in case, and the launch below does not fire it, so bundle
    // IDs match case-sensitively.
    configure(R"([{"ID": "player", "Triggers": [{"Type": "appLaunched", "BundleID": "org.gnome.Totem"}], "DialogID": "d"},
                  {"ID": "lower", "Triggers": [{"Type": "appLaunched", "BundleID": "org.gnome.totem"}], "DialogID": "d"},
                  {"ID": "woke", "Triggers": ["wake"], "DialogID": "d"},
                  {"ID": "unlocked", "Triggers": ["unlock"], "DialogID": "d"}])");
    run(engine->sessionEvent(SessionEvent::AppLaunched{"org.gnome.Totem"}, user));
    EXPECT_EQ(queuedWorkflows(), (std::vector<std::string>{"player"}));
    run(engine->sessionEvent(SessionEvent::Wake{}, user));
    run(engine->sessionEvent(SessionEvent::Unlock{}, user));
    // Each event queues only its own workflow, after what was queued before, in event order.
    EXPECT_EQ(queuedWorkflows(), (std::vector<std::string>{"player", "woke", "unlocked"}));
}

} // namespace
