// `tallowick status` and `tallowick result` as the real program: the rows
// the daemon sends as text and JSON, the extension-attribute line read from
// the status report, and the exit status of stored results.

#include "Cli/StandInDaemon.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tallowick::test {
namespace {

using StatusCommand = StandInDaemon;
using ResultCommand = StandInDaemon;

// Makes a row for workflow `id` with extension-attribute text `ea`. Runs and stage stay at their
// defaults, which the plain row prints as runs=0 stage=0.
WorkflowStatusInfo row(const std::string& id, const std::string& ea) {
    WorkflowStatusInfo info;
    info.workflowID = id;
    info.state = WorkflowState(id, 1);
    info.extensionAttribute = ea;
    return info;
}

TEST_F(StatusCommand, rows_are_listed_in_identifier_order_with_what_each_state_has) {
    // The disabled row is given first and the busy one second, so that sorted text output can be
    // told apart from the daemon's own order.
    WorkflowStatusInfo plain = row("b-plain", "pending");
    plain.enabled = false;
    WorkflowStatusInfo busy = row("a-busy", "deferred(1/3)");
    busy.state.runs = 2;
    busy.currentStage = 1;
    RunResult last;
    last.runID = "R";
    last.dialogID = "d";
    last.button = "later";
    last.outcome = RunOutcome::deferred;
    busy.state.lastResult = last;
    // The fraction of a second is dropped when printed: deferredUntil appears to whole seconds in
    // both text and JSON.
    busy.state.deferredUntil = Date::fromUnixTime(1767603600.75);  // 2026-01-05T09:00:00.75Z
    serve(DaemonResponse::Status{{plain, busy}});

    ChildResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each row prints the id, the extension-attribute text, runs and stage. lastButton and
    // deferredUntil appear only when set, and "(disabled)" comes last.
    EXPECT_EQ(r.out,
              "a-busy  deferred(1/3)  runs=2 stage=1 lastButton=later deferredUntil=2026-01-05T09:00:00Z\n"
              "b-plain  pending  runs=0 stage=0 (disabled)\n");
    // Plain `status` sends a Status request that names no workflow.
    EXPECT_EQ(received(), std::optional<DaemonRequest>(DaemonRequest::Status{}));

    // JSON keeps the daemon's order.
    r = run({"status", "b-plain", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("[\n", 0), 0u) << r.out;
    // The served reply still holds both rows and both are printed, so narrowing to the named
    // workflow is left to the daemon.
    EXPECT_LT(r.out.find("\"workflowID\": \"b-plain\""), r.out.find("\"workflowID\": \"a-busy\""));
    EXPECT_NE(r.out.find("\"deferredUntil\": \"2026-01-05T09:00:00Z\""), std::string::npos) << r.out;
    // A named workflow travels in the request.
    EXPECT_EQ(received(), std::optional<DaemonRequest>(DaemonRequest::Status{"b-plain"}));
}

TEST_F(StatusCommand, no_workflows_and_replies_that_are_not_rows) {
    serve(DaemonResponse::Status{{}});
    // With no rows, the text output is a sentence and the JSON output is an empty array.
    EXPECT_EQ(run({"status"}).out, "No workflows configured.\n");
    EXPECT_EQ(run({"status", "--json"}).out, "[]\n");

    serve(DaemonResponse::Ok{});
    ChildResult r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallowick: Unexpected reply\n");

    // An error reply tells why there are no rows; its code is the status.
    struct Case {
        DaemonResponse::Error error;
        int status;
    };
    const std::string tooMany = "Too many workflows for one status reply: 70000 (their rows take more than the "
                                "16 MiB one reply carries); ask for one workflow by its ID";
    // An error's code becomes the exit status even with --json, and nothing goes to stdout.
    for (const Case& c : {Case{{1, tooMany}, 1}, Case{{20, "no"}, 20}}) {
        serve(DaemonResponse(c.error));
        r = run({"status", "--json"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tallowick: " + c.error.message + "\n");
    }
}

TEST_F(StatusCommand, without_a_daemon_it_ends_with_50) {
    // No reply was installed for this test, so the tool cannot connect and ends with 50.
    ChildResult r = run({"status"});
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "");
}

TEST_F(StatusCommand, the_extension_attribute_comes_from_the_status_report) {
    const std::filesystem::path home = dir_.path() / "home";
    // The report is read from the development data root below `home`; runWithHome clears
    // XDG_STATE_HOME so that this default path applies.
    const std::filesystem::path root = home / ".local/state/tallowick-dev";
    std::filesystem::create_directories(root);
    const std::filesystem::path report = root / "status.plist";
    auto writeReport = [&](const std::string& bytes) { std::ofstream(report, std::ios::trunc) << bytes; };
    auto plist = [](const std::string& workflows) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + workflows +
               "</dict></plist>\n";
    };
    // Workflow b has an EA text and a has none, and they are listed b before a, so the output
    // order shows a sort.
    const std::string two = plist("<key>Workflows</key><dict>"
                                  "<key>b</key><dict><key>EA</key><string>pending</string></dict>"
                                  "<key>a</key><dict><key>Runs</key><integer>1</integer></dict>"
                                  "</dict>");
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no report at all
        std::vector<std::string> args;
        const char* out;
    };
    // With no usable report, or with no dictionary for the named workflow, the line is
    // "not-installed". A missing text prints "unknown" for one workflow and "?" in the full list,
    // and an empty Workflows dictionary prints an empty result.
    const Case cases[] = {
        {"no report", std::nullopt, {"status", "--ea"}, "<result>not-installed</result>\n"},
        {"no report, with a workflow", std::nullopt, {"status", "--ea", "b"}, "<result>not-installed</result>\n"},
        {"every workflow in order, a missing text as ?", two, {"status", "--ea"}, "<result>a=?, b=pending</result>\n"},
        {"--json is ignored", two, {"status", "--ea", "--json"}, "<result>a=?, b=pending</result>\n"},
        {"one workflow", two, {"status", "--ea", "b"}, "<result>pending</result>\n"},
        {"a workflow without a text", two, {"status", "--ea", "a"}, "<result>unknown</result>\n"},
        {"an absent workflow", two, {"status", "--ea", "zz"}, "<result>unknown</result>\n"},
        {"no workflows", plist("<key>Workflows</key><dict/>"), {"status", "--ea"}, "<result></result>\n"},
        {"an entry that is no dictionary",
         plist("<key>Workflows</key><dict><key>a</key><string>x</string></dict>"), {"status", "--ea", "a"},
         "<result>not-installed</result>\n"},
        {"no Workflows key", plist("<key>Other</key><true/>"), {"status", "--ea"}, "<result>not-installed</result>\n"},
        {"not a property list", std::string("garbage"), {"status", "--ea"}, "<result>not-installed</result>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's report is removed first, so a case with no file really has none.
        std::filesystem::remove(report);
        if (c.file)
            writeReport(*c.file);
        std::optional<ChildResult> r = runWithHome(home, c.args);
        // runWithHome yields nothing without a private mount namespace, for example when not root.
        if (!r)
            GTEST_SKIP() << "needs a private mount namespace";
        // Every outcome, even not-installed, exits 0 with nothing on stderr.
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, "");
    }
    // The daemon is never asked.
    EXPECT_FALSE(received());
}

TEST_F(ResultCommand, pending_runs_results_and_their_stored_codes) {
    // For `result`, a Queued reply means the run has not finished: the tool prints "pending" and
    // exits 7.
    serve(DaemonResponse::Queued{"R1"});
    ChildResult r = run({"result", "R1"});
    EXPECT_EQ(r.status, 7) << "a code no finished run has";
    EXPECT_EQ(r.out, "pending\n");
    EXPECT_EQ(received(), std::optional<DaemonRequest>(DaemonRequest::Result{"R1"}));

    struct Case {
        std::int32_t stored;
        int status;
    };
    // A shell sees only the low byte: codes it would wrap become 1.
    const Case cases[] = {{0, 0}, {2, 2}, {7, 7}, {255, 255}, {256, 1}, {-1, 1}, {512, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        RunResult result;
        result.runID = "R1";
        result.dialogID = "d";
        result.outcome = RunOutcome::button;
        result.button = "button2";
        result.exitCode = c.stored;
        serve(DaemonResponse::Result{result});
        r = run({"result", "R1"});
        EXPECT_EQ(r.status, c.status);
        // The JSON output still shows the stored code, whatever the exit status.
        EXPECT_NE(r.out.find("\"exitCode\": " + std::to_string(c.stored)), std::string::npos) << r.out;
    }
}

TEST_F(ResultCommand, refusals_and_odd_replies) {
    struct Case {
        DaemonResponse reply;
        int status;
        const char* err;
    };
    // An error code of 0 becomes 1, so a refusal never exits 0. A Status reply is not an answer to
    // `result`.
    const Case cases[] = {
        {DaemonResponse::Error{30, "Unknown run 'R9'"}, 30, "tallowick: Unknown run 'R9'\n"},
        {DaemonResponse::Error{20, "Not your run"}, 20, "tallowick: Not your run\n"},
        {DaemonResponse::Error{0, "refused"}, 1, "tallowick: refused\n"},
        {DaemonResponse::Status{{}}, 1, "tallowick: Unexpected reply\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        serve(c.reply);
        ChildResult r = run({"result", "R9"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Without a run identifier the command fails.
    EXPECT_NE(run({"result"}).status, 0);
}

} // namespace
} // namespace tallowick::test
