/*
 * Checks how a workflow state record is written to and read from JSON, and the rules the reader
 * enforces. writeWorkflowState produces a Value and readWorkflowState decodes one through a
 * Reader. Decoding failures surface as DecodingError with the failing member's path in the
 * message. The record itself caps its history, renders a short status text for reporting, and
 * feeds its members into equality and hashing.
 */
#include "TallowickKit/Workflow/WorkflowState.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using workflowtest::at;

WorkflowState stateFromJSON(const std::string& json)
{
    const Value root = parseJSON(json);
    return readWorkflowState(Reader(root));
}

// Returns the DecodingError text, or the marker `decoded` when reading succeeds, so a missing
// error shows up as a failed substring match.
std::string decodingError(const std::string& json)
{
    try {
        stateFromJSON(json);
    } catch (const DecodingError& error) {
        return error.what();
    }
    return "decoded";
}

using workflowtest::keysOf;

// Entry n gets run id `run-n` and a date n seconds from the date origin, so trimming can be
// checked by id.
RunSummary summary(int number)
{
    return RunSummary{"run-" + std::to_string(number), "d", 0, RunOutcome::dismissed, std::nullopt,
                      Date{double(number)}, std::nullopt};
}

TEST(WorkflowState, AFreshRecordHasOnlyItsRequiredMembers)
{
    const Value written = writeWorkflowState(WorkflowState("w", 3));
    // A fresh record writes only these eight members, in this order. Optional members that are
    // unset, such as dates and lastError, are omitted rather than written as null.
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"workflowID", "version", "status", "runs",
                                                         "deferralsUsed", "history", "custom", "triggerFires"}));
    EXPECT_EQ(toJSON(written), R"({"workflowID":"w","version":3,"status":"pending","runs":0,"deferralsUsed":0,)"
                               R"("history":[],"custom":{},"triggerFires":{}})");
}

TEST(WorkflowState, EveryFieldSurvivesWritingAndReading)
{
    WorkflowState state("w", 7);
    state.status = WorkflowStatus::deferred;
    state.runs = 4;
    state.deferralsUsed = 2;
    state.deferredUntil = at("2026-01-05T09:00:00Z");
    state.lastRunAt = at("2026-01-05T08:00:00Z");
    state.completedAt = at("2026-01-04T08:00:00Z");
    state.completionReason = "button 'ok'";
    state.buttonSatisfiedAt = at("2026-01-03T08:00:00Z");
    RunResult result;
    result.runID = "R";
    result.dialogID = "d";
    result.outcome = RunOutcome::deferred;
    result.deferMinutes = 60;
    result.fields = {{"name", "Ada"}};
    result.exitCode = 6;
    state.lastResult = result;
    state.appendHistory({"R", "d", 1, RunOutcome::deferred, "later", at("2026-01-05T08:00:00Z"), "ada"});
    state.custom = {{"k", "v"}};
    state.triggerFires = {{"schedule#0", at("2026-01-05T07:00:00Z")}};
    state.lastError = "boom";

    // Writing, serialising to text and parsing back before reading makes the round trip cover the
    // JSON text form, not just the Value tree.
    const Value written = parseJSON(toJSON(writeWorkflowState(state)));
    EXPECT_EQ(readWorkflowState(Reader(written)), state);
}

TEST(WorkflowState, RequiredMembersAndExactStatusTextsAreEnforced)
{
    const std::string base = R"("workflowID":"w","version":1,"runs":0,"deferralsUsed":0)";
    struct Case {
        const char* what;
        std::string json;
        std::string expected;
    };
    // Each message is `path: text`, and an empty path marks a problem in the top-level object.
    // history, custom and triggerFires must be present even though a fresh record writes them
    // empty. Status text must match exactly, so `Pending` and `finished` are both unknown. A wrong
    // member type and an unparseable date are reported under that member's name.
    const Case cases[] = {
        {"history is required although a fresh state has it empty",
         "{" + base + R"(,"status":"pending","custom":{},"triggerFires":{}})", ": required key missing"},
        {"custom is required", "{" + base + R"(,"status":"pending","history":[],"triggerFires":{}})",
         ": required key missing"},
        {"triggerFires is required", "{" + base + R"(,"status":"pending","history":[],"custom":{}})",
         ": required key missing"},
        {"a capital letter is another status",
         "{" + base + R"(,"status":"Pending","history":[],"custom":{},"triggerFires":{}})",
         "status: Unknown status 'Pending'"},
        {"finished is no status", "{" + base + R"(,"status":"finished","history":[],"custom":{},"triggerFires":{}})",
         "status: Unknown status 'finished'"},
        {"a member of the wrong type",
         "{" + base + R"(,"status":"pending","history":{},"custom":{},"triggerFires":{}})", "history: expected"},
        {"a text no date reader accepts",
         "{" + base + R"(,"status":"pending","history":[],"custom":{},"triggerFires":{},"lastRunAt":"next week"})",
         "lastRunAt: Invalid date next week"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // On failure the actual decoding message is printed next to the row's trace.
        EXPECT_NE(decodingError(c.json).find(c.expected), std::string::npos) << decodingError(c.json);
    }
}

TEST(WorkflowState, ErrorIsAStatusThatReadsAndIsNotFinished)
{
    const WorkflowState state = stateFromJSON(
        R"({"workflowID":"w","version":1,"status":"error","runs":0,"deferralsUsed":0,"history":[],"custom":{},"triggerFires":{}})");
    EXPECT_EQ(state.status, WorkflowStatus::error);
    // The error status reads back and does not count as finished.
    EXPECT_FALSE(state.isFinished());
}

TEST(WorkflowState, DatesReadFromTextsAndNumbers)
{
    struct Case {
        const char* what;
        const char* json;
        Date expected;
    };
    // A date member may be an ISO text, a number of seconds since 2001, or a bare day.
    const Case cases[] = {
        {"the state store's text", R"("2026-01-05T09:00:00Z")", at("2026-01-05T09:00:00Z")},
        {"a number of seconds since 2001", "0", Date{0}},
        {"a local day", R"("2026-01-05")", at("2026-01-05")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkflowState state =
            stateFromJSON(std::string(R"({"workflowID":"w","version":1,"status":"pending","runs":0,"deferralsUsed":0,)") +
                     R"("history":[],"custom":{},"triggerFires":{},"lastRunAt":)" + c.json + "}");
        EXPECT_EQ(state.lastRunAt, c.expected);
    }
}

TEST(WorkflowState, HistoryKeepsTheNewestFiftyEntries)
{
    WorkflowState state("w", 1);
    // After 51 appends the oldest entry, run-1, has been dropped. After 120 appends the newest 50
    // remain, run-71 through run-120, in append order.
    for (int i = 1; i <= 51; ++i)
        state.appendHistory(summary(i));
    ASSERT_EQ(state.history.size(), 50u);
    EXPECT_EQ(state.history.front().runID, "run-2");
    for (int i = 52; i <= 120; ++i)
        state.appendHistory(summary(i));
    ASSERT_EQ(state.history.size(), 50u);
    EXPECT_EQ(state.history.front().runID, "run-71");
    EXPECT_EQ(state.history.back().runID, "run-120");
}

TEST(WorkflowState, ExtensionAttributeShowsDeferralsWhileDeferred)
{
    struct Case {
        WorkflowStatus status;
        std::int64_t used;
        std::optional<std::int64_t> limit;
        const char* expected;
    };
    // Only the deferred status includes a count. Given a limit it is `used/limit`, even when the
    // limit is 0. Other statuses render their name alone, whatever the counters hold.
    const Case cases[] = {
        {WorkflowStatus::deferred, 2, 3, "deferred(2/3)"},
        {WorkflowStatus::deferred, 2, std::nullopt, "deferred(2)"},
        {WorkflowStatus::deferred, 0, 0, "deferred(0/0)"},
        {WorkflowStatus::completed, 2, 3, "completed"},
        {WorkflowStatus::pending, 0, std::nullopt, "pending"},
        {WorkflowStatus::error, 1, 3, "error"},
    };
    for (const Case& c : cases) {
        WorkflowState state("w", 1);
        state.status = c.status;
        state.deferralsUsed = c.used;
        EXPECT_EQ(state.extensionAttributeValue(c.limit), c.expected);
    }
}

TEST(WorkflowState, RecordsDifferingInOneCustomValueAreUnequal)
{
    WorkflowState a("w", 1);
    a.custom = {{"k", "1"}};
    WorkflowState b = a;
    EXPECT_EQ(a, b);
    // Equal records hash equally. Changing one custom value alters both equality and the hash, so
    // custom takes part in each.
    EXPECT_EQ(hashValue(a), hashValue(b));
    b.custom["k"] = "2";
    EXPECT_NE(a, b);
    EXPECT_NE(hashValue(a), hashValue(b));
}

}  // namespace
}  // namespace tallowick
