// The configuration records that ride inside messages: they keep their
// document form (PascalCase keys) and come back equal.

#include "IPC/DecodeFailure.hpp"
#include "TallowickKit/IPC/Messages.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tallowick {
namespace {

// Reads a whole fixture file from the model directory under the build-defined TALLOWICK_FIXTURES
// path; if the file cannot be opened, nothing is streamed in and the returned text is empty.
std::string fixture(const std::string& name) {
    std::ifstream file(std::string(TALLOWICK_FIXTURES) + "/model/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

using testing::decodeFailure;

// Builds the branding through the same document reader the configuration uses, so the record holds
// whatever readBranding makes of its input. Here AllowedMediaHosts is a single string, and the
// encoded request below carries it as a one-element array.
Branding sampleBranding() {
    return readBranding(Reader(parseJSON(R"({
        "OrganizationName": "Copperfen IT",
        "Logo": {"Light": "/usr/share/copperfen/logo.png", "Dark": "/usr/share/copperfen/logo-dark.png"},
        "DefaultIcon": "bell",
        "AccentColor": "#336699",
        "AllowedMediaHosts": "*.example.org",
        "SupportText": {"en": "Call the desk", "de": "Rufen Sie an"},
        "SupportURL": "https://help.example.org"})")));
}

// Wraps each fixture dialog in a Show request, encodes it and decodes it again. Equality with the
// original is the round-trip check. The search for the "dialog":{"ID": prefix shows the dialog was
// written with its document keys, ID first, inside a camel-case envelope.
TEST(CarriedRecords, EveryFixtureDialogRoundTripsInsideAShowRequest) {
    const Value document = parseJSON(fixture("dialogs.json"));
    const ValueArray* dialogs = document.getMap()->find("Dialogs")->getArray();
    ASSERT_TRUE(dialogs);
    // At least two dialogs are required so that the loop cannot pass on one shape or on none.
    ASSERT_GE(dialogs->size(), 2u);
    for (const Value& source : *dialogs) {
        ShowRequest show;
        show.dialog = readDialog(Reader(source));
        show.wait = true;
        show.environment = {{"TALLOWICK_VAR_SITE", "Oslo"}};
        // Names the dialog by its id in every failure reported during this pass of the loop.
        SCOPED_TRACE(show.dialog.id);
        const DaemonRequest request = DaemonRequest::Show{show};
        const std::string bytes = XPCCodec::encode(request);
        ASSERT_FALSE(bytes.empty());
        // The envelope is lower camel case, the dialog keeps its document keys.
        EXPECT_NE(bytes.find(R"("dialog":{"ID":)"), std::string::npos) << bytes;
        EXPECT_EQ(XPCCodec::decode<DaemonRequest>(bytes), request);
    }
}

// The Show case's single payload sits under "_0". A dialog given only a Title must decode with the
// model's defaults filled in, as a document would.
TEST(CarriedRecords, AShownDialogIsReadLenientlyAndStrictlyWhereTheModelIs) {
    // Defaults apply and an identifier is made up, as for a document.
    const DaemonRequest request = XPCCodec::decode<DaemonRequest>(
        R"({"show":{"_0":{"dialog":{"Title":"Hi"},"wait":false,"environment":{}}}})");
    const Dialog& dialog = request.as<DaemonRequest::Show>()->request.dialog;
    // No ID was given, so the reader makes one up with the "cli-" prefix.
    EXPECT_TRUE(dialog.id.starts_with("cli-")) << dialog.id;
    EXPECT_EQ(dialog.priority, Priority::normal);
    EXPECT_EQ(dialog.title, LocalizedText("Hi"));

    // What the dialog reader refuses, the message refuses, at the dialog's path.
    const std::string failure = decodeFailure<DaemonRequest>(
        R"({"show":{"_0":{"dialog":{"Title":"Hi","Style":"Fullscreen"},"wait":false,"environment":{}}}})");
    // The dialog reader's error path is prefixed by the envelope path, so a bad Style is reported
    // at show._0.dialog.Style.
    EXPECT_TRUE(failure.starts_with("show._0.dialog.Style")) << failure;
    // decodeFailure returns "(decoded)" when decoding succeeds, as the valid request in the next
    // test shows. A dialog given as an array must therefore produce a real failure text.
    EXPECT_NE(decodeFailure<DaemonRequest>(R"({"show":{"_0":{"dialog":[],"wait":false,"environment":{}}}})"),
              "(decoded)");
}

// Branding keys must stay PascalCase, while envelope members such as busyMaxMinutes stay camel
// case. A Script with every member set must also survive the round trip.
TEST(CarriedRecords, APresentRequestCarriesBrandingAndScriptsInDocumentForm) {
    PresentRequest present;
    present.branding = sampleBranding();
    Script script;
    script.id = "notify";
    script.runAs = ScriptRunAs::user;
    script.content = "#!/bin/sh\necho \"$1\"\n";
    script.timeoutSeconds = 30;
    script.arguments = {"{{user.name}}"};
    present.userScripts = {script};
    present.respectBusy = false;
    present.busyMaxMinutes = 240;
    const AgentRequest request = AgentRequest::Present{present};
    const std::string bytes = XPCCodec::encode(request);
    EXPECT_NE(bytes.find(R"("OrganizationName":"Copperfen IT")"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("AllowedMediaHosts":["*.example.org"])"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("busyMaxMinutes":240)"), std::string::npos) << bytes;
    EXPECT_EQ(XPCCodec::decode<AgentRequest>(bytes), request);

    // The empty branding of the command-line tool still travels as a map.
    const AgentRequest bare = AgentRequest::Present{PresentRequest{}};
    // A default PresentRequest, with empty branding and no scripts, must still decode back to an
    // equal value.
    EXPECT_EQ(XPCCodec::decode<AgentRequest>(XPCCodec::encode(bare)), bare);
}

TEST(CarriedRecords, APresentRequestNeedsAllFiveMembers) {
    const std::string full =
        R"({"present":{"_0":{"run":{"id":"R","dialog":{"Title":"Hi"},"stage":0,"priority":"normal",)"
        R"("enqueuedAt":0,"hasWaiter":false,"attempts":0},"branding":{},"userScripts":[],"respectBusy":true,)"
        R"("busyMaxMinutes":5}}})";
    // The full text decodes; each loop pass then erases one member's text from a copy and expects
    // the decode to fail.
    EXPECT_EQ(decodeFailure<AgentRequest>(full), "(decoded)");
    for (const char* member : {"\"attempts\":0", "\"branding\":{},", "\"userScripts\":[],", "\"respectBusy\":true,",
                               ",\"busyMaxMinutes\":5"}) {
        SCOPED_TRACE(member);
        std::string json = full;
        json.erase(json.find(member), std::string_view(member).size());
        EXPECT_NE(decodeFailure<AgentRequest>(json), "(decoded)") << json;
    }
}

// Priority texts are matched exactly: a difference in case, the empty text and an unknown word all
// fail, with the raw text quoted in the message.
TEST(CarriedRecords, ReadinessPrioritiesAreTheExactRawTexts) {
    struct Case {
        const char* text;
        std::optional<Priority> expected;
    };
    const Case cases[] = {
        {"low", Priority::low},   {"normal", Priority::normal}, {"high", Priority::high},
        {"critical", Priority::critical}, {"Critical", std::nullopt}, {"", std::nullopt},
        {"urgent", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string json = std::string(R"({"readiness":{"priority":")") + c.text +
                                 R"(","graceSeconds":60,"respectBusy":true}})";
        if (c.expected) {
            const AgentRequest request = XPCCodec::decode<AgentRequest>(json);
            EXPECT_EQ(request.as<AgentRequest::ReadinessQuestion>()->priority, *c.expected);
            // Re-encoding must reproduce the input byte for byte. This pins the member order
            // (priority, graceSeconds, respectBusy) and the integer form of 60.
            EXPECT_EQ(XPCCodec::encode(request), json);
        } else {
            EXPECT_EQ(decodeFailure<AgentRequest>(json), std::string("readiness.priority: Unknown priority '") +
                                                             c.text + "'");
        }
    }
}

// A result with every optional member set, shared by the round-trip test and the status-row test.
RunResult answeredResult() {
    RunResult result;
    result.runID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    result.dialogID = "os-update";
    result.workflowID = "os-update";
    result.user = "ssample";
    result.button = "later";
    result.fields = {{"name", "Jane Doe"}, {"notes", "line one\nline two"}};
    result.outcome = RunOutcome::deferred;
    result.deferMinutes = 60;
    result.deferredUntil = Date{788922000.0};
    result.presentedAt = Date{788918400.0};
    result.respondedAt = Date{788918412.25};
    result.message = "deferred by the user";
    // rawValue gives the numeric code behind the ExitCode enumerator, which is what the record
    // stores.
    result.exitCode = rawValue(ExitCode::deferred);
    return result;
}

// Dates are encoded as plain seconds since the reference date, with fractions kept (788918412.25).
// The daemon and agent envelopes must both carry the same record.
TEST(CarriedRecords, RunResultsTravelWithDatesAsSecondsSince2001) {
    const RunResult result = answeredResult();
    for (const std::string& bytes : {XPCCodec::encode(DaemonResponse{DaemonResponse::Result{result}}),
                                     XPCCodec::encode(AgentResponse{AgentResponse::Result{result}})}) {
        SCOPED_TRACE(bytes);
        EXPECT_NE(bytes.find(R"("respondedAt":788918412.25)"), std::string::npos);
        EXPECT_NE(bytes.find(R"("outcome":"deferred")"), std::string::npos);
    }
    EXPECT_EQ(XPCCodec::decode<DaemonResponse>(XPCCodec::encode(DaemonResponse{DaemonResponse::Result{result}})),
              DaemonResponse{DaemonResponse::Result{result}});
    EXPECT_EQ(XPCCodec::decode<AgentResponse>(XPCCodec::encode(AgentResponse{AgentResponse::Result{result}})),
              AgentResponse{AgentResponse::Result{result}});

    // A result as an older writer might send it: a text date, no optionals.
    const AgentResponse read = XPCCodec::decode<AgentResponse>(
        R"({"result":{"_0":{"runID":"R","dialogID":"d","fields":{},"outcome":"timeout","exitCode":4,)"
        R"("presentedAt":"2026-01-01T00:00:00Z"}}})");
    // A presentedAt given as ISO text converts to the same seconds value as the numeric form. The
    // optional members that are absent, such as button, decode empty.
    const RunResult& timedOut = read.as<AgentResponse::Result>()->result;
    EXPECT_EQ(timedOut.outcome, RunOutcome::timeout);
    EXPECT_EQ(timedOut.presentedAt, Date{788918400.0});
    EXPECT_FALSE(timedOut.button);
    // Outcome names are case-sensitive, and the error path includes the envelope prefix result._0.
    EXPECT_EQ(decodeFailure<AgentResponse>(R"({"result":{"_0":{"runID":"R","dialogID":"d","fields":{},)"
                                           R"("outcome":"Timeout","exitCode":4}}})"),
              "result._0.outcome: Unknown outcome 'Timeout'");
    // 4294967296 is one more than the largest 32-bit unsigned value, and the decode must refuse
    // it.
    EXPECT_NE(decodeFailure<DaemonResponse>(R"({"result":{"_0":{"runID":"R","dialogID":"d","fields":{},)"
                                            R"("outcome":"timeout","exitCode":4294967296}}})"),
              "(decoded)");
}

TEST(CarriedRecords, AQueuedRunKeepsItsDialogInDocumentForm) {
    const Value document = parseJSON(fixture("dialogs.json"));
    const Dialog dialog = readDialog(Reader((*document.getMap()->find("Dialogs")->getArray())[0]));
    // Among the positional arguments, the date shows up as enqueuedAt and DialogStyle::window as
    // bannerFallback in the encoding checked below.
    QueuedRun run("6F9619FF-8B86-D011-B42D-00C04FC964FF", dialog, "os-update", 2, Priority::critical,
                  Date{788918400.5}, 501, false, DialogStyle::window);
    run.notBefore = Date{788918460.0};
    run.attempts = 2;
    PresentRequest present;
    present.run = run;
    present.branding = sampleBranding();
    const AgentRequest request = AgentRequest::Present{present};
    const std::string bytes = XPCCodec::encode(request);
    // The queued run's own members are camel case, but its dialog keeps the document's ID key.
    EXPECT_NE(bytes.find(R"("run":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","dialog":{"ID":"os-update")"),
              std::string::npos)
        << bytes;
    EXPECT_NE(bytes.find(R"("enqueuedAt":788918400.5)"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("bannerFallback":"window")"), std::string::npos) << bytes;
    EXPECT_EQ(XPCCodec::decode<AgentRequest>(bytes), request);
}

// A status row carries the workflow's entire state, including its history, custom values, trigger
// fire dates and last error, and the decoded response must equal the original.
TEST(CarriedRecords, StatusRowsCarryTheWholeStateOfEachWorkflow) {
    WorkflowState state("os-update", 3);
    state.status = WorkflowStatus::deferred;
    state.runs = 2;
    state.deferralsUsed = 1;
    state.deferredUntil = Date{788922000.0};
    state.lastRunAt = Date{788918412.25};
    state.lastResult = answeredResult();
    state.appendHistory(RunSummary{"R1", "os-update", 0, RunOutcome::deferred, "later", Date{788918412.25}, "ssample"});
    state.custom = {{"registered", "yes"}};
    state.triggerFires = {{"schedule:0", Date{788918400.0}}};
    state.lastError = "media unavailable";
    const std::vector<WorkflowStatusInfo> rows = {
        WorkflowStatusInfo{"os-update", true, state, 1, 3, Date{789523200.0}, state.extensionAttributeValue(3)},
        WorkflowStatusInfo{"patch", false, WorkflowState("patch", 1), 0, std::nullopt, std::nullopt, "pending"},
    };
    const DaemonResponse response = DaemonResponse::Status{rows};
    const std::string bytes = XPCCodec::encode(response);
    // For a deferred state with one deferral used out of 3, extensionAttributeValue yields
    // "deferred(1/3)". The raw-string delimiter x allows the parentheses.
    EXPECT_NE(bytes.find(R"x("extensionAttribute":"deferred(1/3)")x"), std::string::npos) << bytes;
    // A whole-second date is written without a fractional part.
    EXPECT_NE(bytes.find(R"("deadline":789523200)"), std::string::npos) << bytes;
    // A workflow without limits leaves both out.
    const std::string patchRow = bytes.substr(bytes.find(R"("workflowID":"patch")"));
    EXPECT_EQ(patchRow.find("maxDeferrals"), std::string::npos) << patchRow;
    EXPECT_EQ(patchRow.find("deadline"), std::string::npos) << patchRow;
    EXPECT_EQ(XPCCodec::decode<DaemonResponse>(bytes), response);

    // Every row must name its extension attribute.
    std::string withoutAttribute = XPCCodec::encode(DaemonResponse{DaemonResponse::Status{{rows[1]}}});
    // The member is erased together with its leading comma, so what remains is still well-formed
    // JSON and only the missing member can cause the failure.
    const std::size_t at = withoutAttribute.find(R"(,"extensionAttribute":"pending")");
    ASSERT_NE(at, std::string::npos) << withoutAttribute;
    withoutAttribute.erase(at, std::string_view(R"(,"extensionAttribute":"pending")").size());
    EXPECT_NE(decodeFailure<DaemonResponse>(withoutAttribute), "(decoded)") << withoutAttribute;
}

TEST(CarriedRecords, DatesGivenAsTextReadThroughTheFlexibleForms) {
    const std::string event =
        R"({"log":{"_0":{"level":"info","category":"agent","message":"m","process":"p","date":DATE}}})";
    // Despite its name, this lambda only builds the JSON, replacing the 4-character DATE
    // placeholder with the given text.
    auto decode = [&](const std::string& date) {
        std::string json = event;
        json.replace(json.find("DATE"), 4, date);
        return json;
    };
    // 2026-01-01T00:00:00Z is 788,918,400 s after the reference date.
    EXPECT_EQ(XPCCodec::decode<DaemonRequest>(decode(R"("2026-01-01T00:00:00Z")")).as<DaemonRequest::Log>()->event.date,
              Date{788918400.0});
    // Local time 01:00:00.5 at offset +01:00 is half a second past the reference value used above,
    // so offsets and fractional seconds are both honored.
    EXPECT_EQ(
        XPCCodec::decode<DaemonRequest>(decode(R"("2026-01-01T01:00:00.5+01:00")")).as<DaemonRequest::Log>()->event.date,
        Date{788918400.5});
    // Month 13 is refused, and the message echoes the raw text after "Invalid date ".
    EXPECT_EQ(decodeFailure<DaemonRequest>(decode(R"("2026-13-01T00:00:00Z")")),
              "log._0.date: Invalid date 2026-13-01T00:00:00Z");
    // A leading space is not trimmed; the echoed text keeps it, which is why the message shows two
    // spaces.
    EXPECT_EQ(decodeFailure<DaemonRequest>(decode(R"(" 2026-01-01T00:00:00Z")")),
              "log._0.date: Invalid date  2026-01-01T00:00:00Z");
    // An empty text is refused as well, and its message ends with the space after "Invalid date".
    EXPECT_EQ(decodeFailure<DaemonRequest>(decode(R"("")")), "log._0.date: Invalid date ");
}

} // namespace
} // namespace tallowick
