/*
 * Tests StatusReport::build, which turns workflow rows and the configuration's error findings into
 * a Value map with Version, UpdatedAt, ConfigErrors and Workflows keyed by identifier. It also
 * tests StatusReport::write, which stores that map as a plist file; the file is checked by parsing
 * it back and by reading it with Python's plistlib. The WorkflowStatusInfo tests cover its JSON
 * encoding, listedStatusRow dropping the history, and the status reply bytes being the same
 * whether built row by row or encoded whole. The helpers build an enabled row and look up one
 * workflow's entry in a report.
 */
#include "TallowickKit/Workflow/StatusReport.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tallowick {
namespace {

using workflowtest::at;
using workflowtest::TempDir;

using workflowtest::now;

// Builds an enabled row whose extension attribute comes from the state with no deferral limit;
// tests that set maxDeferrals compute the attribute again with that limit.
WorkflowStatusInfo row(const std::string& id, WorkflowState state)
{
    WorkflowStatusInfo info;
    info.workflowID = id;
    info.enabled = true;
    // Computed before `state` is moved into the row on the next line.
    info.extensionAttribute = state.extensionAttributeValue(std::nullopt);
    info.state = std::move(state);
    return info;
}

using workflowtest::keysOf;

const Value& entryOf(const Value& report, const std::string& id)
{
    // Dereferences both lookups without checks, so the report must hold a Workflows map with an
    // entry for `id`.
    return *report.getMap()->find("Workflows")->getMap()->find(id);
}

using workflowtest::readFile;

// The report as Python's plistlib reads it, printed as JSON with dates as
// ISO texts; what device-management scripts would see.
std::string readWithPlistlib(const std::filesystem::path& file)
{
    // The default lambda turns plistlib's datetimes into ISO text, and sort_keys fixes the key
    // order. The path sits inside single quotes, and 2>&1 puts Python's errors into the returned
    // text.
    const std::string command =
        "python3 -c 'import json,plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "print(json.dumps(d, sort_keys=True, default=lambda v: v.strftime(\"%Y-%m-%dT%H:%M:%SZ\")))' '" +
        file.string() + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[4096];
    // Reads in 4 KiB pieces until fread returns 0 at end of output.
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    int status = ::pclose(pipe);
    // A failed or abnormal exit returns the output with a prefix, so the comparison fails and
    // shows Python's message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "python failed: " + output;
    return output;
}

TEST(StatusReport, ListsOnlyErrorFindings)
{
    Configuration config = Configuration::empty();
    // Of the three findings only the error one is listed, written as "[error] path: message".
    config.issues = {{ConfigIssue::Severity::warning, "Workflow.a", "odd"},
                     {ConfigIssue::Severity::error, "Dialog.d.Fields.f", "bad regex"},
                     {ConfigIssue::Severity::warning, "Settings", "meh"}};
    const Value report = StatusReport::build({}, config, now);
    // The report's top-level keys come in this order.
    EXPECT_EQ(keysOf(report), (std::vector<std::string>{"Version", "UpdatedAt", "ConfigErrors", "Workflows"}));
    EXPECT_EQ(*report.getMap()->find("ConfigErrors"), Value(ValueArray{"[error] Dialog.d.Fields.f: bad regex"}));
    EXPECT_EQ(*report.getMap()->find("Workflows"), Value(ValueMap{}));
    EXPECT_EQ(*report.getMap()->find("Version"), Value(std::string(Identity::version)));
    EXPECT_EQ(*report.getMap()->find("UpdatedAt"), Value(now));

    // With no errors, ConfigErrors is still present as an empty array.
    const Value clean = StatusReport::build({}, Configuration::empty(), now);
    EXPECT_EQ(*clean.getMap()->find("ConfigErrors"), Value(ValueArray{}));
}

TEST(StatusReport, EntriesHoldTheirKeysOnlyWhenThereIsSomethingToShow)
{
    // A new state shows only the keys every entry has, with Status and EA both "pending".
    WorkflowStatusInfo fresh = row("fresh", WorkflowState("fresh", 4));
    WorkflowStatusInfo limited = row("limited", WorkflowState("limited", 1));
    limited.maxDeferrals = 3;
    limited.deadline = at("2026-02-01T00:00:00Z");

    WorkflowState deferredState("deferred", 1);
    deferredState.status = WorkflowStatus::deferred;
    deferredState.deferralsUsed = 1;
    deferredState.deferredUntil = at("2026-01-05T10:00:00Z");
    WorkflowStatusInfo deferred = row("deferred", deferredState);
    deferred.maxDeferrals = 3;
    // Computed again with the limit 3, giving "deferred(1/3)".
    deferred.extensionAttribute = deferredState.extensionAttributeValue(3);

    WorkflowState expiredState = deferredState;
    expiredState.workflowID = "expired";
    expiredState.status = WorkflowStatus::expired;
    expiredState.completedAt = now;
    expiredState.completionReason = "expired";
    expiredState.lastResult = RunResult::failure("R", "d", ExitCode::internalError, "x");
    expiredState.lastError = "x";

    WorkflowState answered("answered", 1);
    RunResult result;
    result.runID = "R";
    result.dialogID = "d";
    result.outcome = RunOutcome::button;
    result.button = "ok";
    result.user = "ada";
    result.fields = {{"name", "Ada"}};
    answered.lastResult = result;
    answered.lastRunAt = now;
    answered.custom = {{"k", "v"}};

    const Value report = StatusReport::build(
        {fresh, limited, deferred, row("expired", expiredState), row("answered", answered)}, Configuration::empty(), now);

    // Keys every entry holds, in this order; further keys follow only when they have a value.
    const std::vector<std::string> always = {"Status", "EA", "Version", "Runs", "DeferralsUsed", "Stage", "Enabled"};
    EXPECT_EQ(keysOf(entryOf(report, "fresh")), always);
    EXPECT_EQ(*entryOf(report, "fresh").getMap()->find("Status"), Value("pending"));
    EXPECT_EQ(*entryOf(report, "fresh").getMap()->find("EA"), Value("pending"));
    EXPECT_EQ(*entryOf(report, "fresh").getMap()->find("Version"), Value(4));

    std::vector<std::string> withLimits = always;
    // maxDeferrals and a deadline add MaxDeferrals and Deadline after the keys every entry has.
    withLimits.insert(withLimits.end(), {"MaxDeferrals", "Deadline"});
    EXPECT_EQ(keysOf(entryOf(report, "limited")), withLimits);

    const ValueMap& deferredEntry = *entryOf(report, "deferred").getMap();
    EXPECT_EQ(*deferredEntry.find("EA"), Value("deferred(1/3)"));
    EXPECT_EQ(*deferredEntry.find("MaxDeferrals"), Value(3));
    EXPECT_EQ(*deferredEntry.find("DeferredUntil"), Value(at("2026-01-05T10:00:00Z")));

    const ValueMap& expiredEntry = *entryOf(report, "expired").getMap();
    EXPECT_EQ(*expiredEntry.find("CompletionReason"), Value("expired"));
    // The expired state keeps the DeferredUntil it copied from the deferred one.
    EXPECT_TRUE(expiredEntry.contains("DeferredUntil"));
    // A failure result is shown as "error", and it brings no button, user or fields.
    EXPECT_EQ(*expiredEntry.find("LastOutcome"), Value("error"));
    EXPECT_FALSE(expiredEntry.contains("LastButton"));
    EXPECT_FALSE(expiredEntry.contains("LastUser"));
    EXPECT_FALSE(expiredEntry.contains("LastFields"));
    EXPECT_EQ(*expiredEntry.find("LastError"), Value("x"));

    const ValueMap& answeredEntry = *entryOf(report, "answered").getMap();
    EXPECT_EQ(*answeredEntry.find("LastButton"), Value("ok"));
    EXPECT_EQ(*answeredEntry.find("LastUser"), Value("ada"));
    EXPECT_EQ(*answeredEntry.find("LastFields"), Value(ValueMap{{"name", Value("Ada")}}));
    EXPECT_EQ(*answeredEntry.find("Custom"), Value(ValueMap{{"k", Value("v")}}));
    EXPECT_EQ(*answeredEntry.find("LastRunAt"), Value(now));
}

TEST(StatusReport, ALaterRowReplacesAnEarlierOneWithTheSameIdentifier)
{
    WorkflowState second("w", 2);
    // Two rows share "w"; the second, with version 2, is the one kept.
    const Value report =
        StatusReport::build({row("w", WorkflowState("w", 1)), row("w", second)}, Configuration::empty(), now);
    EXPECT_EQ(report.getMap()->find("Workflows")->getMap()->size(), 1u);
    EXPECT_EQ(*entryOf(report, "w").getMap()->find("Version"), Value(2));
}

TEST(StatusReport, AFarOffDeadlineDoesNotStopTheReport)
{
    WorkflowStatusInfo info = row("w", WorkflowState("w", 1));
    // A deadline in 2099 is left out of the entry, and the report still encodes as an XML plist
    // without throwing.
    info.deadline = at("2099-12-31T00:00:00Z");
    const Value report = StatusReport::build({info}, Configuration::empty(), now);
    EXPECT_FALSE(entryOf(report, "w").getMap()->contains("Deadline"));
    EXPECT_NO_THROW(toPlist(report, PlistFormat::xml));
}

TEST(StatusReport, TheFileIsReplacedWholeReadableByPlistlib)
{
    TempDir temp;
    const std::filesystem::path file = temp / "status.plist";
    {
        // The old content is longer than the new report, so a partial overwrite would leave
        // trailing bytes; the inner block closes the stream before chmod.
        std::ofstream(file) << "old report that is much longer than anything else";
    }
    ::chmod(file.c_str(), 0600);
    // The fixed clock makes UpdatedAt equal `now`, so the file can be compared with build(...,
    // now).
    ManualClock clock(now);

    WorkflowState state("patch", 3);
    state.status = WorkflowStatus::deferred;
    state.deferralsUsed = 2;
    state.deferredUntil = at("2026-01-05T10:00:00Z");
    RunResult result;
    result.runID = "R";
    result.dialogID = "d";
    result.outcome = RunOutcome::deferred;
    result.fields = {{"name", "Ada"}};
    state.lastResult = result;
    WorkflowStatusInfo info = row("patch", state);
    info.maxDeferrals = 3;
    info.currentStage = 1;
    info.extensionAttribute = state.extensionAttributeValue(3);
    Configuration config = Configuration::empty();
    config.issues = {{ConfigIssue::Severity::error, "Workflow.x", "broken"}};

    StatusReport::write(file, {info}, config, clock);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The written bytes parse back to the same Value that build gives.
    EXPECT_EQ(parsePlist(readFile(file)), StatusReport::build({info}, config, now));
    // plistlib sees whole-second dates and plain values; print adds the final newline.
    EXPECT_EQ(readWithPlistlib(file),
              R"x({"ConfigErrors": ["[error] Workflow.x: broken"], "UpdatedAt": "2026-01-05T09:00:00Z", )x"
              R"x("Version": ")x" + std::string(Identity::version) +
                  R"x(", "Workflows": {"patch": {"DeferralsUsed": 2, "DeferredUntil": )x"
              R"x("2026-01-05T10:00:00Z", "EA": "deferred(2/3)", "Enabled": true, "LastFields": {"name": "Ada"}, )x"
              R"x("LastOutcome": "deferred", "MaxDeferrals": 3, "Runs": 0, "Stage": 1, "Status": "deferred", )x"
              R"x("Version": 3}}}
)x");
    // Only the report is left in the directory, so no temporary file remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

TEST(StatusReport, AMissingDataRootWritesNothing)
{
    TempDir temp;
    const std::filesystem::path file = temp / "missing" / "status.plist";
    // The parent directory is missing; write does not create it.
    StatusReport::write(file, {row("w", WorkflowState("w", 1))}, Configuration::empty());
    EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
}

TEST(WorkflowStatusInfo, OptionalLimitsAppearOnlyWhenSetAndTheAttributeIsRequired)
{
    WorkflowStatusInfo plain = row("w", WorkflowState("w", 1));
    Value written = writeWorkflowStatusInfo(plain);
    // Without maxDeferrals or a deadline, neither key is written.
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"workflowID", "enabled", "state", "currentStage",
                                                         "extensionAttribute"}));
    WorkflowStatusInfo limited = plain;
    limited.maxDeferrals = 2;
    limited.deadline = now;
    // A round trip through JSON text gives back an equal row, deadline included.
    const Value json = parseJSON(toJSON(writeWorkflowStatusInfo(limited)));
    EXPECT_EQ(readWorkflowStatusInfo(Reader(json)), limited);

    // Without extensionAttribute, reading throws DecodingError, so the field is required.
    written.getMap()->remove("extensionAttribute");
    EXPECT_THROW(readWorkflowStatusInfo(Reader(written)), DecodingError);
}

// The list of every workflow carries each row without its history: a busy
// workflow's row then stays under the size validation counts with, where
// with its full history it takes several times more. The size is what the
// row takes inside a status reply.
TEST(WorkflowStatusInfo, AListedRowLeavesOutTheHistoryAndStaysUnderTheUsualSize)
{
    // Fills the history up to historyLimit entries, one hour apart.
    WorkflowState state("software-update-2026", 3);
    for (std::size_t i = 0; i < WorkflowState::historyLimit; ++i)
        state.appendHistory({"6F1C3A52-9B0E-4D8A-8C47-2E5B9D0F" + std::to_string(1000 + i), "update-reminder", 1,
                             RunOutcome::deferred, "later", now.addingSeconds(-3600.0 * static_cast<double>(i)),
                             "ssample"});
    state.status = WorkflowStatus::deferred;
    state.runs = 50;
    state.deferralsUsed = 2;
    state.deferredUntil = now.addingSeconds(14400);
    state.lastRunAt = now;
    RunResult last;
    last.runID = state.history.back().runID;
    last.dialogID = "update-reminder";
    last.workflowID = state.workflowID;
    last.outcome = RunOutcome::deferred;
    last.button = "later";
    last.user = "ssample";
    last.fields = {{"reason", "Presenting to a customer"}, {"asset-tag", "CF-004211"}};
    last.deferMinutes = 240;
    last.deferredUntil = state.deferredUntil;
    last.exitCode = 6;
    state.lastResult = last;
    state.custom = {{"acknowledged", "yes"}, {"channel", "stable"}};
    state.triggerFires = {{"schedule#1", now}, {"calendar#2", now.addingSeconds(-86400)}};
    WorkflowStatusInfo busy = row(state.workflowID, state);
    busy.maxDeferrals = 3;
    busy.deadline = now.addingSeconds(7 * 86400);
    busy.currentStage = 1;

    // listedStatusRow only clears the history; every other field stays equal to the busy row's.
    const WorkflowStatusInfo listed = listedStatusRow(busy);
    EXPECT_TRUE(listed.state.history.empty());
    WorkflowStatusInfo withoutHistory = busy;
    withoutHistory.state.history.clear();
    EXPECT_EQ(listed, withoutHistory);

    // The listed row stays under the typical size, while the full row takes more than five times
    // that.
    EXPECT_LT(statusReplyBytes(listed), typicalStatusListRowBytes);
    EXPECT_GT(statusReplyBytes(busy), 5 * typicalStatusListRowBytes);
    // Inside a reply: {"status":{"_0":[row,row]}}, written a row at a time
    // or whole, the same bytes, text that is not UTF-8 repaired alike.
    WorkflowStatusInfo broken = listed;
    // A lone 0xFF byte is not valid UTF-8.
    broken.workflowID = "bad\xFF";
    // The lists are empty, two valid rows, and a valid row beside the broken one.
    for (const std::vector<WorkflowStatusInfo>& rows :
         {std::vector<WorkflowStatusInfo>{}, std::vector<WorkflowStatusInfo>{listed, busy},
          std::vector<WorkflowStatusInfo>{listed, broken}}) {
        // The head, the rows joined by commas, and the tail are put together by hand.
        std::string byRows(statusReplyHead);
        for (std::size_t i = 0; i < rows.size(); ++i)
            byRows += (i ? "," : "") + statusReplyRow(rows[i]);
        byRows += statusReplyTail;
        const DaemonResponse response(DaemonResponse::Status{rows});
        std::string whole = XPCCodec::encode(response);
        // When encode gives an empty string the repairing encoder is used, and statusReplyRow must
        // give the same repaired bytes.
        if (whole.empty())
            whole = XPCCodec::encodeRepairingText(response);
        EXPECT_EQ(byRows, whole) << rows.size();
    }
}

}  // namespace
}  // namespace tallowick
