/*
 * Drives the pure workflow rules with fixed inputs and checks the states and effect lists they
 * return. `reconcile` decides whether a stored state survives a workflow change. `gate` decides
 * whether a run may start, and `stageIndex` with `dialogForRun` picks the stage and its dialog.
 * `apply`, `applyCompletionCheck`, `applyExpiry` and `forceComplete` turn a result or event into a
 * new state plus effects such as writing status, running completion actions or asking for a
 * condition check. Every helper builds workflow `w`, so states made here match the workflows they
 * are checked against.
 */
#include "TallowickKit/Workflow/WorkflowLogic.hpp"

#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tallowick {
namespace {

using workflowtest::at;
using workflowtest::dialogFrom;

using workflowtest::now;

// The id is always `w` so that states built by stateOf and WorkflowState("w", n) belong to this
// workflow. Only the version varies.
Workflow workflow(std::int64_t version = 1)
{
    Workflow w;
    w.id = "w";
    w.version = version;
    return w;
}

WorkflowState stateOf(WorkflowStatus status)
{
    WorkflowState state("w", 1);
    state.status = status;
    return state;
}

// A counted run result with fixed run, dialog and user ids. Only the outcome and the optional
// pressed button vary between tests.
RunResult result(RunOutcome outcome, std::optional<std::string> button = std::nullopt)
{
    RunResult r;
    r.runID = "R";
    r.dialogID = "d";
    r.user = "ada";
    r.outcome = outcome;
    r.button = std::move(button);
    return r;
}

using Effects = std::vector<WorkflowEffect>;
// A single completion action. Tests compare effect lists against runActions(onComplete) to see
// when completion actions are requested.
const std::vector<Action> onComplete = {Action(Action::OpenURL{"https://done.example"})};

TEST(WorkflowLogic, ReconcileKeepsOnlyAStateOfTheSameVersion)
{
    WorkflowState stored("w", 2);
    stored.runs = 4;
    stored.appendHistory(RunSummary{"R", "d", 0, RunOutcome::dismissed, std::nullopt, now, std::nullopt});
    // A stored state with the workflow's version is returned unchanged, runs and history included.
    // A different version, or no stored state, gives a fresh state carrying the new version.
    EXPECT_EQ(WorkflowLogic::reconcile(stored, workflow(2)), stored);
    EXPECT_EQ(WorkflowLogic::reconcile(stored, workflow(3)), WorkflowState("w", 3));
    EXPECT_EQ(WorkflowLogic::reconcile(std::nullopt, workflow(3)), WorkflowState("w", 3));
}

TEST(WorkflowLogic, GateRulesApplyInOrder)
{
    Workflow disabled = workflow();
    disabled.enabled = false;
    Workflow expiring = workflow();
    expiring.completion.expiresAt = FlexibleDate(now);
    Workflow expiringLater = workflow();
    expiringLater.completion.expiresAt = FlexibleDate(now.addingSeconds(1));
    Workflow pastDeadline = workflow();
    pastDeadline.deferral.deadline = FlexibleDate(now.addingSeconds(-1));
    Workflow interval = workflow();
    interval.minIntervalBetweenRuns = Interval{3600};

    WorkflowState deferred = stateOf(WorkflowStatus::deferred);
    deferred.deferredUntil = now.addingSeconds(3600);
    WorkflowState deferredUntilNow = stateOf(WorkflowStatus::deferred);
    deferredUntilNow.deferredUntil = now;
    WorkflowState ranExactlyAnHourAgo = stateOf(WorkflowStatus::pending);
    ranExactlyAnHourAgo.lastRunAt = now.addingSeconds(-3600);
    WorkflowState ranJustUnderAnHourAgo = stateOf(WorkflowStatus::pending);
    ranJustUnderAnHourAgo.lastRunAt = now.addingSeconds(-3599);
    WorkflowState ranInTheFuture = stateOf(WorkflowStatus::pending);
    ranInTheFuture.lastRunAt = now.addingSeconds(60);
    WorkflowState ranASecondAgo = stateOf(WorkflowStatus::pending);
    ranASecondAgo.lastRunAt = now.addingSeconds(-1);

    struct Case {
        const char* what;
        Workflow workflow;
        WorkflowState state;
        bool eligible;
        bool ignoreInterval;
        GateDecision expected;
    };
    // Rows pairing two rules show which wins: being disabled beats being completed, and an expiry
    // date at or before now beats being ineligible. Expiry one second later leaves the eligibility
    // rule to decide. A deferral ends at exactly its date and is ignored once the deadline has
    // passed. An error status runs like pending. The one-hour interval passes at exactly 3600
    // elapsed seconds, fails at 3599, and also fails when the last run lies in the future.
    const Case cases[] = {
        {"disabled wins over finished", disabled, stateOf(WorkflowStatus::completed), true, false,
         GateDecision::skip("disabled")},
        {"completed", workflow(), stateOf(WorkflowStatus::completed), true, false,
         GateDecision::skip("already completed")},
        {"expired status", workflow(), stateOf(WorkflowStatus::expired), true, false,
         GateDecision::skip("already expired")},
        {"expiry at now, even when eligible", expiring, stateOf(WorkflowStatus::pending), true, false,
         GateDecision::skip("expired")},
        {"expiry comes before eligibility", expiring, stateOf(WorkflowStatus::pending), false, false,
         GateDecision::skip("expired")},
        {"not eligible a second before expiry", expiringLater, stateOf(WorkflowStatus::pending), false, false,
         GateDecision::skip("not eligible")},
        {"queued", workflow(), stateOf(WorkflowStatus::queued), true, false, GateDecision::skip("already queued")},
        {"presenting", workflow(), stateOf(WorkflowStatus::presenting), true, false,
         GateDecision::skip("already presenting")},
        {"deferred an hour ahead", workflow(), deferred, true, false,
         GateDecision::skip("deferred until 2026-01-05T10:00:00Z")},
        {"deferred past the deadline runs", pastDeadline, deferred, true, false, GateDecision::run()},
        {"deferred until exactly now runs", workflow(), deferredUntilNow, true, false, GateDecision::run()},
        {"error status runs like pending", workflow(), stateOf(WorkflowStatus::error), true, false,
         GateDecision::run()},
        {"interval ignored", interval, ranASecondAgo, true, true, GateDecision::run()},
        {"interval exactly elapsed", interval, ranExactlyAnHourAgo, true, false, GateDecision::run()},
        {"interval not elapsed", interval, ranJustUnderAnHourAgo, true, false,
         GateDecision::skip("MinIntervalBetweenRuns not elapsed")},
        {"a last run in the future", interval, ranInTheFuture, true, false,
         GateDecision::skip("MinIntervalBetweenRuns not elapsed")},
        {"never ran", interval, stateOf(WorkflowStatus::pending), true, false, GateDecision::run()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GateDecision decision = WorkflowLogic::gate(c.workflow, c.state, now, c.eligible, c.ignoreInterval);
        // On a mismatch the streamed text shows the actual skip reason, or `run` when the decision
        // has none.
        EXPECT_EQ(decision, c.expected) << decision.skipReason.value_or("run");
    }
}

TEST(WorkflowLogic, TheGateSurvivesADeferralBeyondAnyCalendar)
{
    WorkflowState state = stateOf(WorkflowStatus::deferred);
    // The deferral date is far beyond any calendar date. The gate must still decide to skip rather
    // than fail.
    state.deferredUntil = Date{1e300};
    EXPECT_FALSE(WorkflowLogic::gate(workflow(), state, now, true, false).shouldRun());
}

TEST(WorkflowLogic, StagesPassAsTheirLimitsAreReached)
{
    Workflow w = workflow();
    // The first StageUntil member is compared with deferralsUsed and the second with runs. With 2
    // deferrals and 4 runs, A's limit of 2 deferrals is reached but B's limit of 5 runs is not,
    // giving index 1. At 5 runs B also passes, giving 2. Swapping the members would make the third
    // row give 1.
    w.stages = {Stage{"A", StageUntil{2, std::nullopt, std::nullopt}},
                Stage{"B", StageUntil{std::nullopt, 5, std::nullopt}}, Stage{"C", std::nullopt}};
    Workflow withDeadline = w;
    withDeadline.deferral.deadline = FlexibleDate(now);
    Workflow dated = workflow();
    dated.stages = {Stage{"A", StageUntil{std::nullopt, std::nullopt, FlexibleDate(now)}}, Stage{"B", std::nullopt}};
    Workflow open = workflow();
    open.stages = {Stage{"A", StageUntil{}}, Stage{"B", std::nullopt}};
    Workflow single = workflow();
    single.stages = {Stage{"A", StageUntil{0, 0, std::nullopt}}};

    struct Case {
        const char* what;
        const Workflow& workflow;
        std::int64_t deferrals;
        std::int64_t runs;
        std::int64_t expected;
    };
    // A passed deadline jumps to the last stage whatever the counters say. A before-date at now
    // counts as passed. An empty until never passes. The last stage's until is never consulted, so
    // a single stage stays at 0 even with zero limits. No stages also gives 0.
    const Case cases[] = {
        {"1 deferral, 0 runs", w, 1, 0, 0},
        {"2 deferrals, 4 runs", w, 2, 4, 1},
        {"2 deferrals, 5 runs", w, 2, 5, 2},
        {"past the deadline whatever the counters", withDeadline, 0, 0, 2},
        {"a before date at now has passed", dated, 0, 0, 1},
        {"an until without limits never passes", open, 99, 99, 0},
        {"one stage: its own until is never read", single, 9, 9, 0},
        {"no stages", workflow(), 3, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkflowState state("w", 1);
        state.deferralsUsed = c.deferrals;
        state.runs = c.runs;
        EXPECT_EQ(WorkflowLogic::stageIndex(c.workflow, state, now), c.expected);
    }
}

TEST(WorkflowLogic, DialogForRunDropsDeferringButtonsOnceDeferringIsOver)
{
    Configuration config = Configuration::empty();
    // Only the `later` button has a Defer action. Its other action and its role do not keep it
    // alive once deferring is over.
    config.dialogs.emplace("d", dialogFrom(R"({"ID":"d","Title":"T","Buttons":[
        {"ID":"later","Label":"Later","Role":"secondary","Actions":[{"Type":"OpenURL","URL":"https://x"},{"Type":"Defer"}]},
        {"ID":"help","Label":"Help","Actions":[{"Type":"OpenURL","URL":"https://x"}]},
        {"ID":"ok","Label":"OK"}]})"));
    Workflow w = workflow();
    w.stages = {Stage{"d", std::nullopt}};

    std::optional<StageDialog> open = WorkflowLogic::dialogForRun(w, WorkflowState("w", 1), config, now);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->stage, 0);
    EXPECT_EQ(open->dialog.buttons.size(), 3u);

    Workflow limited = w;
    limited.deferral.maxDeferrals = 0;
    // With maxDeferrals 0 and no deferrals used, deferring is already exhausted. The Defer button
    // is removed and the remaining buttons keep their order.
    std::optional<StageDialog> exhausted = WorkflowLogic::dialogForRun(limited, WorkflowState("w", 1), config, now);
    ASSERT_TRUE(exhausted);
    ASSERT_EQ(exhausted->dialog.buttons.size(), 2u);
    EXPECT_EQ(exhausted->dialog.buttons[0].id, "help");
    EXPECT_EQ(exhausted->dialog.buttons[1].id, "ok");

    Workflow late = w;
    late.deferral.deadline = FlexibleDate(now);
    // A deadline at now also ends deferring, with the same effect on the buttons.
    EXPECT_EQ(WorkflowLogic::dialogForRun(late, WorkflowState("w", 1), config, now)->dialog.buttons.size(), 2u);

    Workflow missing = workflow();
    missing.stages = {Stage{"nope", std::nullopt}};
    // A stage naming a dialog the configuration lacks gives no dialog, and so does a workflow with
    // no stages.
    EXPECT_EQ(WorkflowLogic::dialogForRun(missing, WorkflowState("w", 1), config, now), std::nullopt);
    EXPECT_EQ(WorkflowLogic::dialogForRun(workflow(), WorkflowState("w", 1), config, now), std::nullopt);
}

TEST(WorkflowLogic, AnErrorResultIsRecordedButNotCounted)
{
    WorkflowState state = stateOf(WorkflowStatus::presenting);
    state.runs = 2;
    state.deferredUntil = now.addingSeconds(60);
    RunResult failed = RunResult::failure("R", "d", ExitCode::mediaUnavailable, "no media");
    // A failure result leaves runs and deferredUntil as they were. It still stores the error text
    // and the last result, appends a history entry carrying the stage passed in (1), and moves
    // presenting back to pending. Its only effect is a status write.
    StateChange change = WorkflowLogic::apply(failed, workflow(), state, 1, now);
    EXPECT_EQ(change.state.runs, 2);
    EXPECT_EQ(change.state.status, WorkflowStatus::pending);
    EXPECT_EQ(change.state.lastError, "no media");
    EXPECT_EQ(change.state.deferredUntil, state.deferredUntil);
    EXPECT_EQ(change.state.lastResult, failed);
    ASSERT_EQ(change.state.history.size(), 1u);
    EXPECT_EQ(change.state.history[0].stage, 1);
    EXPECT_EQ(change.effects, Effects{WorkflowEffect::writeStatus()});

    // The next counted result clears the error.
    EXPECT_EQ(WorkflowLogic::apply(result(RunOutcome::dismissed), workflow(), change.state, 1, now).state.lastError,
              std::nullopt);
}

TEST(WorkflowLogic, DeferralsLastTheChosenMinutesWithinBounds)
{
    Workflow withDeadline = workflow();
    withDeadline.deferral.deadline = FlexibleDate(now.addingSeconds(30 * 60));
    struct Case {
        const char* what;
        const Workflow& workflow;
        std::optional<std::int64_t> minutes;
        Date expected;
    };
    const Workflow plain = workflow();
    // Missing minutes mean 60. Zero, negative values and the smallest int64 all become 1 minute.
    // Values are capped at 525600 minutes, one 365-day year, and huge values such as 2^62 or the
    // largest int64 clamp to that cap without overflow. With a deadline 30 minutes ahead, a
    // request for 120 minutes ends at the deadline, 1800 seconds from now.
    const Case cases[] = {
        {"no minutes: an hour", plain, std::nullopt, now.addingSeconds(3600)},
        {"zero: one minute", plain, 0, now.addingSeconds(60)},
        {"negative: one minute", plain, -5, now.addingSeconds(60)},
        {"capped by the deadline", withDeadline, 120, now.addingSeconds(1800)},
        {"a year at most", plain, 600000, now.addingSeconds(525600.0 * 60)},
        {"2^62 neither wraps nor crashes", plain, std::int64_t{1} << 62, now.addingSeconds(525600.0 * 60)},
        {"the largest number", plain, std::numeric_limits<std::int64_t>::max(), now.addingSeconds(525600.0 * 60)},
        {"the smallest number", plain, std::numeric_limits<std::int64_t>::min(), now.addingSeconds(60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult deferred = result(RunOutcome::deferred);
        deferred.deferMinutes = c.minutes;
        WorkflowState state("w", 1);
        state.deferralsUsed = 3;
        // A deferral counts as a run as well: deferralsUsed goes from 3 to 4 and runs from 0 to 1.
        StateChange change = WorkflowLogic::apply(deferred, c.workflow, state, 0, now);
        EXPECT_EQ(change.state.status, WorkflowStatus::deferred);
        EXPECT_EQ(change.state.deferredUntil, c.expected);
        EXPECT_EQ(change.state.deferralsUsed, 4);
        EXPECT_EQ(change.state.runs, 1);
        EXPECT_EQ(change.effects, Effects{WorkflowEffect::writeStatus()});
    }
}

TEST(WorkflowLogic, CountersStopAtTheTopOfTheirRange)
{
    WorkflowState state("w", 1);
    state.runs = std::numeric_limits<std::int64_t>::max();
    state.deferralsUsed = std::numeric_limits<std::int64_t>::max();
    // Both counters start at the int64 maximum. After one more counted deferral they must stay
    // there instead of wrapping to negative.
    StateChange change = WorkflowLogic::apply(result(RunOutcome::deferred), workflow(), state, 0, now);
    EXPECT_EQ(change.state.runs, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(change.state.deferralsUsed, std::numeric_limits<std::int64_t>::max());
}

TEST(WorkflowLogic, ResultsCompleteByButtonOrByTheMaximumNumberOfRuns)
{
    Workflow byButton = workflow();
    byButton.completion.buttonIDs = {"done"};
    byButton.completion.maxRuns = 1;
    byButton.onComplete = onComplete;
    Workflow byRuns = workflow();
    byRuns.completion.maxRuns = 3;
    Workflow byRunsWithActions = byRuns;
    byRunsWithActions.onComplete = onComplete;

    // Two runs plus the applied result make three, exactly MaxRuns for the byRuns workflows. The
    // past deferredUntil lets the completed rows check that completion clears it.
    WorkflowState twoRuns("w", 1);
    twoRuns.runs = 2;
    twoRuns.deferredUntil = now.addingSeconds(-60);

    struct Case {
        const char* what;
        const Workflow& workflow;
        RunResult result;
        WorkflowStatus status;
        std::optional<std::string> reason;
        Effects effects;
    };
    // When a completing button and MaxRuns both apply, the reason names the button. Completion
    // requests the OnComplete actions only if the workflow has some, and always after the status
    // write. A button not in the completion list, or a cancelled run, is counted and leaves the
    // workflow pending.
    const Case cases[] = {
        {"a completing button wins over MaxRuns", byButton, result(RunOutcome::button, "done"),
         WorkflowStatus::completed, "button 'done'",
         {WorkflowEffect::writeStatus(), WorkflowEffect::runActions(onComplete)}},
        {"a deferral reaching MaxRuns completes", byRuns, result(RunOutcome::deferred), WorkflowStatus::completed,
         "MaxRuns reached", {WorkflowEffect::writeStatus()}},
        {"MaxRuns with OnComplete", byRunsWithActions, result(RunOutcome::timeout), WorkflowStatus::completed,
         "MaxRuns reached", {WorkflowEffect::writeStatus(), WorkflowEffect::runActions(onComplete)}},
        {"another button counts and sets pending", workflow(), result(RunOutcome::button, "other"),
         WorkflowStatus::pending, std::nullopt, {WorkflowEffect::writeStatus()}},
        {"a cancelled run counts and sets pending", workflow(), result(RunOutcome::cancelled), WorkflowStatus::pending,
         std::nullopt, {WorkflowEffect::writeStatus()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateChange change = WorkflowLogic::apply(c.result, c.workflow, twoRuns, 0, now);
        EXPECT_EQ(change.state.status, c.status);
        EXPECT_EQ(change.state.completionReason, c.reason);
        EXPECT_EQ(change.state.runs, 3);
        EXPECT_EQ(change.state.lastRunAt, now);
        EXPECT_EQ(change.effects, c.effects);
        if (c.status == WorkflowStatus::completed) {
            EXPECT_EQ(change.state.completedAt, now);
            EXPECT_EQ(change.state.deferredUntil, std::nullopt);
        }
    }
}

TEST(WorkflowLogic, ApplyIgnoresTheCurrentStatus)
{
    // apply starts from the result, not the current status. A timeout on a completed state yields
    // pending with one counted run.
    StateChange change =
        WorkflowLogic::apply(result(RunOutcome::timeout), workflow(), stateOf(WorkflowStatus::completed), 0, now);
    EXPECT_EQ(change.state.status, WorkflowStatus::pending);
    EXPECT_EQ(change.state.runs, 1);
}

TEST(WorkflowLogic, AButtonThatNeedsTheConditionWaitsForIt)
{
    Workflow w = workflow();
    w.completion.buttonIDs = {"done"};
    w.completion.requireConditionAfterButton = true;
    w.completion.condition = Condition::leaf(ConditionLeaf{});
    w.completion.maxRuns = 1;
    w.onComplete = onComplete;

    // Pressing a completing button that needs the condition records buttonSatisfiedAt and requests
    // a completion check. MaxRuns of 1 is still reached by this single run, so the workflow
    // completes anyway and the check effect sits between the status write and the actions.
    StateChange pressed = WorkflowLogic::apply(result(RunOutcome::button, "done"), w, WorkflowState("w", 1), 0, now);
    EXPECT_EQ(pressed.state.buttonSatisfiedAt, now);
    EXPECT_EQ(pressed.state.completionReason, "MaxRuns reached");
    EXPECT_EQ(pressed.effects, (Effects{WorkflowEffect::writeStatus(), WorkflowEffect::checkCompletion(),
                                        WorkflowEffect::runActions(onComplete)}));

    w.completion.maxRuns = 0;
    // With MaxRuns set to 0 this run does not complete the workflow, which stays pending until the
    // requested check comes back.
    pressed = WorkflowLogic::apply(result(RunOutcome::button, "done"), w, WorkflowState("w", 1), 0, now);
    EXPECT_EQ(pressed.state.status, WorkflowStatus::pending);
    EXPECT_EQ(pressed.effects, (Effects{WorkflowEffect::writeStatus(), WorkflowEffect::checkCompletion()}));

    // A holding check after the press completes with reason `condition met` at the check's time.
    // Here the actions come before the status write, the reverse of apply's order.
    StateChange met = WorkflowLogic::applyCompletionCheck(true, w, pressed.state, now.addingSeconds(5));
    EXPECT_EQ(met.state.status, WorkflowStatus::completed);
    EXPECT_EQ(met.state.completionReason, "condition met");
    EXPECT_EQ(met.state.completedAt, now.addingSeconds(5));
    EXPECT_EQ(met.effects, (Effects{WorkflowEffect::runActions(onComplete), WorkflowEffect::writeStatus()}));

    // Without a recorded button press a holding condition changes nothing and requests no effects.
    StateChange unpressed = WorkflowLogic::applyCompletionCheck(true, w, WorkflowState("w", 1), now);
    EXPECT_EQ(unpressed.state, WorkflowState("w", 1));
    EXPECT_TRUE(unpressed.effects.empty());
}

TEST(WorkflowLogic, CompletionChecksLeaveWhatTheyMayNotComplete)
{
    Workflow withCondition = workflow();
    withCondition.completion.condition = Condition::leaf(ConditionLeaf{});
    Workflow withoutCondition = workflow();

    WorkflowState deferred = stateOf(WorkflowStatus::deferred);
    deferred.deferredUntil = now.addingSeconds(60);
    struct Case {
        const char* what;
        bool holds;
        const Workflow& workflow;
        WorkflowState state;
        bool completes;
    };
    // A check changes nothing if the condition fails, if the workflow defines no condition, or if
    // the state is already expired. Deferred and presenting states do complete, and completion
    // clears deferredUntil. With no OnComplete actions, the only effect is the status write.
    const Case cases[] = {
        {"the condition does not hold", false, withCondition, stateOf(WorkflowStatus::pending), false},
        {"no completion condition", true, withoutCondition, stateOf(WorkflowStatus::pending), false},
        {"already expired", true, withCondition, stateOf(WorkflowStatus::expired), false},
        {"a deferred workflow completes", true, withCondition, deferred, true},
        {"a presenting workflow completes", true, withCondition, stateOf(WorkflowStatus::presenting), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateChange change = WorkflowLogic::applyCompletionCheck(c.holds, c.workflow, c.state, now);
        if (c.completes) {
            EXPECT_EQ(change.state.status, WorkflowStatus::completed);
            EXPECT_EQ(change.state.deferredUntil, std::nullopt);
            EXPECT_EQ(change.effects, Effects{WorkflowEffect::writeStatus()});
        } else {
            EXPECT_EQ(change.state, c.state);
            EXPECT_TRUE(change.effects.empty());
        }
    }
}

TEST(WorkflowLogic, ExpiryKeepsTheDeferralAndForcedCompletionReplacesIt)
{
    Workflow w = workflow();
    w.completion.expiresAt = FlexibleDate(now);
    w.onComplete = onComplete;
    WorkflowState deferred = stateOf(WorkflowStatus::deferred);
    deferred.deferredUntil = now.addingSeconds(600);

    // Expiry needs an expiresAt at or before the given time. One second early, or with no expiry
    // date, there is no new state.
    EXPECT_EQ(WorkflowLogic::applyExpiry(w, deferred, now.addingSeconds(-1)), std::nullopt);
    EXPECT_EQ(WorkflowLogic::applyExpiry(workflow(), deferred, now), std::nullopt);
    std::optional<WorkflowState> expired = WorkflowLogic::applyExpiry(w, deferred, now);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, WorkflowStatus::expired);
    EXPECT_EQ(expired->completionReason, "expired");
    EXPECT_EQ(expired->completedAt, now);
    // Expiring keeps the pending deferral date. Contrast forceComplete below, which clears it.
    EXPECT_EQ(expired->deferredUntil, deferred.deferredUntil);
    // An already expired state is not expired again.
    EXPECT_EQ(WorkflowLogic::applyExpiry(w, *expired, now.addingSeconds(60)), std::nullopt);

    // A forced completion overrides even an expired state, stores the given reason and time, and
    // clears deferredUntil. The OnComplete actions follow the status write only if the workflow
    // has any, as the next expectation shows.
    StateChange forced = WorkflowLogic::forceComplete(w, *expired, "completed by admin", now.addingSeconds(60));
    EXPECT_EQ(forced.state.status, WorkflowStatus::completed);
    EXPECT_EQ(forced.state.completionReason, "completed by admin");
    EXPECT_EQ(forced.state.completedAt, now.addingSeconds(60));
    EXPECT_EQ(forced.state.deferredUntil, std::nullopt);
    EXPECT_EQ(forced.effects, (Effects{WorkflowEffect::writeStatus(), WorkflowEffect::runActions(onComplete)}));
    EXPECT_EQ(WorkflowLogic::forceComplete(workflow(), *expired, "button action", now).effects,
              Effects{WorkflowEffect::writeStatus()});
}

}  // namespace
}  // namespace tallowick
