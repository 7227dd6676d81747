/*
 * Tests XPCCodec, which writes daemon and agent messages as compact JSON text and reads them back.
 * Each enumeration is an object with exactly one member naming its case, and that member holds an
 * object payload whose unlabeled value sits under "_0". Absent optionals are left out when written
 * and may be absent or null when read. Scalars are checked for kind and range, and identifiers for
 * form. decodeFailure returns a decoding error's text, or "(decoded)" on success; roundTrip
 * encodes and then decodes, so comparing its result with the input checks both directions.
 */
#include "IPC/DecodeFailure.hpp"
#include "TallowickKit/IPC/Messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowick {
namespace {

using testing::decodeFailure;

template <class Message>
Message roundTrip(const Message& message) {
    return XPCCodec::decode<Message>(XPCCodec::encode(message));
}

// Writing adds no whitespace: {"ping":{}} is 11 bytes, a case name and an empty payload map.
TEST(XPCCodec, APingIsExactlyElevenBytes) {
    EXPECT_EQ(XPCCodec::encode(DaemonRequest{DaemonRequest::Ping{}}), R"({"ping":{}})");
    EXPECT_EQ(XPCCodec::encode(DaemonRequest{DaemonRequest::Status{}}), R"({"status":{}})");
    EXPECT_EQ(XPCCodec::encode(DaemonResponse{DaemonResponse::Pong{1, "0.1.4"}}),
              R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})");
}

// Payload members are matched by name, so either order decodes to the same pong.
TEST(XPCCodec, MemberOrderDoesNotMatterOnReading) {
    const DaemonResponse pong = DaemonResponse::Pong{1, "0.1.4"};
    EXPECT_EQ(XPCCodec::decode<DaemonResponse>(R"({"pong":{"daemonVersion":"0.1.4","version":1}})"), pong);
    EXPECT_EQ(XPCCodec::decode<DaemonResponse>(R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})"), pong);
}

// A case whose expected value is empty must fail to decode. A null error accepts any failure text;
// otherwise the text must match.
TEST(XPCCodec, EnumerationsReadTheOneMemberThatNamesACase) {
    struct Case {
        const char* what;
        const char* json;
        std::optional<DaemonRequest> expected;  // none: fails
        const char* error;
    };
    // Zero case members, two of them, or a name that matches only in other letter case all give
    // this one message, while members that name no case are skipped.
    const char* keyCount = "Invalid number of keys found, expected one.";
    // A requestID that is not a well-formed run identifier is dropped rather than failing the
    // read, while a missing workflowID is an error named by its path.
    const Case cases[] = {
        {"other members are ignored", R"({"ping":{},"note":1})", DaemonRequest::Ping{}, ""},
        {"unknown payload members are ignored", R"({"ping":{"x":1}})", DaemonRequest::Ping{}, ""},
        {"two cases", R"({"ping":{},"doctor":{}})", std::nullopt, keyCount},
        {"no member", R"({})", std::nullopt, keyCount},
        {"a case name in other letter case", R"({"Ping":{}})", std::nullopt, keyCount},
        {"a case without payload still needs a map (null)", R"({"ping":null})", std::nullopt, nullptr},
        {"a case without payload still needs a map (true)", R"({"ping":true})", std::nullopt, nullptr},
        {"a case without payload still needs a map (list)", R"({"ping":[]})", std::nullopt, nullptr},
        {"an absent optional", R"({"status":{}})", DaemonRequest::Status{}, ""},
        {"a null optional", R"({"status":{"workflowID":null}})", DaemonRequest::Status{}, ""},
        {"a present optional", R"({"status":{"workflowID":"patch"}})", DaemonRequest::Status{"patch"}, ""},
        {"a request's own identifier", R"({"complete":{"workflowID":"w","requestID":"5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F"}})",
         DaemonRequest::Complete{"w", "5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F"}, ""},
        {"a request identifier no run could have is left out", R"({"trigger":{"workflowID":"w","requestID":"../x"}})",
         DaemonRequest::Trigger{"w"}, ""},
        {"a missing required value", R"({"trigger":{}})", std::nullopt, "trigger.workflowID: required key missing"},
        {"the empty payload of a failed encoding", "", std::nullopt, nullptr},
        {"not a map at all", R"(["ping"])", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expected) {
            EXPECT_EQ(XPCCodec::decode<DaemonRequest>(c.json), *c.expected);
        } else {
            std::string failure = decodeFailure<DaemonRequest>(c.json);
            // "(decoded)" is decodeFailure's sign of success, so this asserts that the text did
            // not decode.
            EXPECT_NE(failure, "(decoded)");
            if (c.error) {
                EXPECT_EQ(failure, c.error);
            }
        }
    }
    // rfind from position 0 can match only at the start, which makes this a prefix test: empty
    // input must fail as invalid JSON.
    EXPECT_EQ(decodeFailure<DaemonRequest>("").rfind("Invalid JSON", 0), 0u) << decodeFailure<DaemonRequest>("");
}

TEST(XPCCodec, ScalarsAreStrictAboutKindAndWidth) {
    const std::string hello = R"({"version":1,"session":"aqua","uid":501,"pid":812,"notificationsAuthorized":true})";
    // Swaps one member's value in the hello text and wraps the result as a hello request. For
    // member "uid", at is the opening quote of "uid":, and start = at + 3 + 3 is the first digit
    // of 501. end is the next comma, so 501 is replaced by value.
    auto withMember = [&](const std::string& member, const std::string& value) {
        std::string text = hello;
        const std::size_t at = text.find("\"" + member + "\":");
        const std::size_t start = at + member.size() + 3;
        const std::size_t end = text.find_first_of(",}", start);
        return R"({"hello":{"_0":)" + text.replace(start, end - start, value) + "}}";
    };
    struct Case {
        const char* what;
        const char* member;
        const char* value;
        bool reads;
    };
    // uid reads as an unsigned 32-bit value and pid as a signed one, so -5 is a valid pid but -1
    // is no uid. Flags must be true or false, and session kinds must match a case name exactly.
    const Case cases[] = {
        {"the largest uid", "uid", "4294967295", true},
        {"a negative uid", "uid", "-1", false},
        {"a uid past 32 bits", "uid", "4294967296", false},
        {"a negative pid", "pid", "-5", true},
        {"a pid past 32 bits", "pid", "2147483648", false},
        {"a version past 64 bits", "version", "9223372036854775808", false},
        {"a fractional number", "pid", "1.5", false},
        {"a flag given as 1", "notificationsAuthorized", "1", false},
        {"a flag given as text", "notificationsAuthorized", R"("true")", false},
        {"a text given as a number", "session", "1", false},
        {"a session kind in other letter case", "session", R"("Aqua")", false},
        {"an empty session kind", "session", R"("")", false},
        {"the login window", "session", R"("loginwindow")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string json = withMember(c.member, c.value);
        EXPECT_EQ(decodeFailure<DaemonRequest>(json) == "(decoded)", c.reads) << json << " " << decodeFailure<DaemonRequest>(json);
    }
}

// user and auditSession are optional and absent here, so both read as empty.
TEST(XPCCodec, AHelloWithoutUserAndAuditSessionReadsWithNeither) {
    const auto request = XPCCodec::decode<DaemonRequest>(
        R"({"hello":{"_0":{"version":1,"session":"loginwindow","uid":0,"pid":77,"notificationsAuthorized":false}}})");
    const auto* hello = request.as<DaemonRequest::Hello>();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->hello.session, SessionKind::loginwindow);
    EXPECT_FALSE(hello->hello.user);
    EXPECT_FALSE(hello->hello.auditSession);
    EXPECT_EQ(hello->hello.pid, 77);
}

// Dates are read from numbers, whole or fractional. A value that is neither number nor text fails
// with "expected Date", and text is parsed as a date and refused with its own message when it is
// not one.
TEST(XPCCodec, DatesAreSecondsSince2001) {
    const std::string event =
        R"({"log":{"_0":{"level":"info","category":"agent","message":"m","process":"p","date":DATE}}})";
    auto dateOf = [&](const std::string& date) {
        std::string json = event;
        // "DATE" is four characters, replaced by the value under test.
        json.replace(json.find("DATE"), 4, date);
        return XPCCodec::decode<DaemonRequest>(json).as<DaemonRequest::Log>()->event.date;
    };
    EXPECT_EQ(dateOf("788918400"), Date{788918400.0});
    EXPECT_EQ(dateOf("788918400.5"), Date{788918400.5});
    std::string wrongKind = event;
    wrongKind.replace(wrongKind.find("DATE"), 4, "true");
    EXPECT_EQ(decodeFailure<DaemonRequest>(wrongKind), "log._0.date: expected Date");
    std::string badText = event;
    badText.replace(badText.find("DATE"), 4, R"("next tuesday")");
    EXPECT_EQ(decodeFailure<DaemonRequest>(badText), "log._0.date: Invalid date next tuesday");

    LogEvent written;
    written.date = Date{788918400.0};
    written.process = "TallowickAgent";
    const std::string bytes = XPCCodec::encode(DaemonRequest{DaemonRequest::Log{written}});
    // The date is written as a bare number right after its key, not as quoted text.
    EXPECT_NE(bytes.find("\"date\":788918400"), std::string::npos) << bytes;
    // Absent identifiers are left out, not written as null.
    EXPECT_EQ(bytes.find("workflowID"), std::string::npos);
    // With no null anywhere in the text, every absent optional is left out rather than written.
    EXPECT_EQ(bytes.find("null"), std::string::npos);
}

// The requests and responses listed cover optionals both absent and present, and each must read
// back equal to what was written.
TEST(XPCCodec, EveryDaemonMessageRoundTrips) {
    LogEvent event;
    event.date = Date{1234.25};
    event.level = LogLevel::notice;
    event.category = LogCategory::ui;
    event.message = "two\nlines";
    event.runID = "RUN";
    event.process = "TallowickAgent";
    ShowRequest show;
    show.dialog = Dialog("os-update", "Update");
    show.wait = false;
    show.environment = {{"TALLOWICK_VAR_NAME", "x"}};
    // The two hellos differ only in presentedRuns: one is empty and one has two entries.
    const DaemonRequest requests[] = {
        DaemonRequest::Hello{AgentHello{1, SessionKind::aqua, 501, "ssample", 812, true, "501-3", {}}},
        DaemonRequest::Hello{AgentHello{1, SessionKind::aqua, 501, "ssample", 812, true, "501-3",
                                        {"9B1E4A70-0000-4000-8000-00000000000A", "9B1E4A70-0000-4000-8000-00000000000B"}}},
        DaemonRequest::SessionEventReport{SessionEvent::AppLaunched{"org.mozilla.firefox"}},
        DaemonRequest::SessionEventReport{SessionEvent::SSID{}},
        DaemonRequest::SessionEventReport{SessionEvent::SSID{"Office"}},
        DaemonRequest::SessionEventReport{SessionEvent::Login{}},
        DaemonRequest::Log{event},
        DaemonRequest::Show{show},
        DaemonRequest::Show{ShowRequest(Dialog("d", "Hi"), true, {}, "0B8E4F7A-1C2D-4E5F-9A0B-1C2D3E4F5A6B")},
        DaemonRequest::Result{"R"},
        DaemonRequest::Result{"R", true},
        DaemonRequest::Trigger{"w"},
        DaemonRequest::Trigger{"w", "5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F"},
        DaemonRequest::Status{},
        DaemonRequest::Status{"w"},
        DaemonRequest::Reset{"w"},
        DaemonRequest::Complete{"w"},
        DaemonRequest::Reload{},
        DaemonRequest::Doctor{},
        DaemonRequest::Ping{},
    };
    for (const DaemonRequest& request : requests) {
        // The encoded text labels a failing case, showing what was written.
        SCOPED_TRACE(XPCCodec::encode(request));
        EXPECT_EQ(roundTrip(request), request);
    }
    const DaemonResponse responses[] = {
        DaemonResponse::Ok{},
        DaemonResponse::HelloAcknowledged{HelloAck{true, {"a", "b"}}},
        DaemonResponse::Error{20, "Root required"},
        DaemonResponse::Result{RunResult::failure("R", "d", ExitCode::mediaUnavailable, "no media")},
        DaemonResponse::Queued{"R"},
        DaemonResponse::Status{{WorkflowStatusInfo{"w", true, WorkflowState("w", 2), 1, 3, std::nullopt, "pending"}}},
        DaemonResponse::Status{},
        DaemonResponse::Doctor{{DoctorCheck{"Daemon", true, "running"}}},
        DaemonResponse::Pong{1, "0.1.4"},
    };
    for (const DaemonResponse& response : responses) {
        SCOPED_TRACE(XPCCodec::encode(response));
        EXPECT_EQ(roundTrip(response), response);
    }
}

TEST(XPCCodec, AgentMessagesFollowTheSameRules) {
    EXPECT_EQ(XPCCodec::encode(SessionEvent{SessionEvent::SSID{}}), R"({"ssid":{}})");
    EXPECT_EQ(XPCCodec::encode(SessionEvent{SessionEvent::Unlock{}}), R"({"unlock":{}})");
    // A Wi-Fi event without a name differs from every named one.
    EXPECT_NE(SessionEvent{SessionEvent::SSID{}}, SessionEvent{SessionEvent::SSID{""}});
    // An SSID without a name and one with an empty name differ both in equality and in hash, so
    // absent and empty stay distinct.
    EXPECT_NE(std::hash<SessionEvent>{}(SessionEvent::SSID{}), std::hash<SessionEvent>{}(SessionEvent::SSID{""}));

    const AgentRequest requests[] = {
        AgentRequest::Present{PresentRequest{QueuedRun("R", Dialog("d", "Hi"), std::nullopt, 0, std::nullopt, Date{5.0}),
                                             Branding{}, {}, true, 30}},
        AgentRequest::ReadinessQuestion{Priority::critical, 60, false},
        AgentRequest::ReadinessQuestion{Priority::low, 0, true},
        AgentRequest::Dismiss{"R"},
        AgentRequest::Ping{},
    };
    for (const AgentRequest& request : requests) {
        SCOPED_TRACE(XPCCodec::encode(request));
        EXPECT_EQ(roundTrip(request), request);
    }
    const AgentResponse responses[] = {
        AgentResponse::Result{RunResult{}},
        AgentResponse::ReadinessAnswer{Readiness{false, "grace"}},
        AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}},
        AgentResponse::Ok{},
        AgentResponse::Error{"bad request"},
    };
    for (const AgentResponse& response : responses) {
        SCOPED_TRACE(XPCCodec::encode(response));
        EXPECT_EQ(roundTrip(response), response);
    }
    // A single unlabeled value is written under "_0" inside the case payload.
    EXPECT_EQ(XPCCodec::encode(AgentResponse{AgentResponse::Error{"bad request"}}), R"({"error":{"_0":"bad request"}})");
    // A readiness answer with no reason member reads with the reason empty.
    EXPECT_EQ(XPCCodec::decode<AgentResponse>(R"({"readiness":{"_0":{"ready":false}}})"),
              (AgentResponse{AgentResponse::ReadinessAnswer{Readiness{false, std::nullopt}}}));
    // This readiness request text, with its priority written as "Normal", must not decode.
    EXPECT_NE(decodeFailure<AgentRequest>(R"({"readiness":{"priority":"Normal","graceSeconds":0,"respectBusy":true}})"),
              "(decoded)");
}

// A failed encoding throws no exception but gives the empty string, which in turn fails to decode.
TEST(XPCCodec, AValueThatCannotBeWrittenBecomesTheEmptyPayload) {
    // Ill-formed UTF-8 cannot be JSON text.
    const std::string bytes = XPCCodec::encode(DaemonRequest{DaemonRequest::Trigger{"\xff"}});
    EXPECT_EQ(bytes, "");
    EXPECT_NE(decodeFailure<DaemonRequest>(bytes), "(decoded)");
}

// What an agent, a tool or a daemon of this version adds to a message is
// left out when it says nothing, so an older peer reads the message as it
// always did, and a message of an older peer reads with nothing added.
TEST(XPCCodec, AdditionsAreLeftOutWhenEmptyAndOptionalWhenRead) {
    // No auditSession and no presented runs, so neither member appears in the written text.
    const AgentHello plain{1, SessionKind::aqua, 501, "ssample", 812, true, std::nullopt, {}};
    EXPECT_EQ(XPCCodec::encode(DaemonRequest{DaemonRequest::Hello{plain}}),
              R"({"hello":{"_0":{"version":1,"session":"aqua","uid":501,"user":"ssample","pid":812,)"
              R"("notificationsAuthorized":true}}})");
    EXPECT_EQ(XPCCodec::encode(DaemonRequest{DaemonRequest::Result{"R"}}), R"({"result":{"runID":"R"}})");
    EXPECT_EQ(XPCCodec::encode(DaemonRequest{DaemonRequest::Result{"R", true}}),
              R"({"result":{"runID":"R","wait":true}})");
    // A show without runID reads with runID empty and is written again without it.
    const DaemonRequest show =
        XPCCodec::decode<DaemonRequest>(R"({"show":{"_0":{"dialog":{"Title":"Hi"},"wait":true,"environment":{}}}})");
    EXPECT_FALSE(show.as<DaemonRequest::Show>()->request.runID);
    EXPECT_EQ(XPCCodec::encode(show).find("runID"), std::string::npos);
}

// An agent shows a run or two; a hello that names thousands is read no
// further than the first few, and one that names anything but a run
// identifier is not read.
TEST(XPCCodec, AHelloNamesAtMostSixtyFourPresentedRuns) {
    AgentHello hello{1, SessionKind::aqua, 501, "ssample", 812, true, std::nullopt, {}};
    // Builds a run identifier by zero-padding i to twelve digits in the last group, e.g. 63
    // becomes ...-8000-000000000063, so the identifiers are distinct and in order.
    auto runID = [](int i) {
        const std::string number = std::to_string(i);
        return "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
    };
    for (int i = 0; i < 1000; ++i)
        hello.presentedRuns.push_back(runID(i));
    // Of the 1000 runs written, reading keeps the first maxPresentedRuns, 0 through 63, and drops
    // the rest.
    const AgentHello read = roundTrip(DaemonRequest{DaemonRequest::Hello{hello}}).as<DaemonRequest::Hello>()->hello;
    ASSERT_EQ(read.presentedRuns.size(), AgentHello::maxPresentedRuns);
    EXPECT_EQ(read.presentedRuns.front(), runID(0));
    EXPECT_EQ(read.presentedRuns.back(), runID(63));
    auto withRuns = [](const std::string& runs) {
        return R"({"hello":{"_0":{"version":1,"session":"aqua","uid":501,"pid":812,)"
               R"("notificationsAuthorized":true,"presentedRuns":[)" + runs + "]}}}";
    };
    // The path names index 1, the second list entry, because each bad identifier is placed after a
    // good one.
    const std::string notARun = "hello._0.presentedRuns[1]: Not a run identifier (a UUID in upper-case text)";
    // A number instead of text in the list must also fail.
    EXPECT_NE(decodeFailure<DaemonRequest>(withRuns("7")), "(decoded)");
    EXPECT_EQ(decodeFailure<DaemonRequest>(withRuns("\"" + runID(1) + "\",\"RUN-1\"")), notARun);
    // A string of one MiB fails with the same message as a short bad one.
    EXPECT_EQ(decodeFailure<DaemonRequest>(withRuns("\"" + runID(1) + "\",\"" + std::string(1 << 20, 'A') + "\"")),
              notARun);
    // Putting a lower-case letter into an otherwise valid identifier makes the identifier refused.
    std::string lower = runID(2);
    lower[0] = 'a';
    EXPECT_EQ(decodeFailure<DaemonRequest>(withRuns("\"" + runID(1) + "\",\"" + lower + "\"")), notARun);
}

// environment is required on read, even though an empty map suffices.
TEST(XPCCodec, AShowWithoutEnvironmentFailsToRead) {
    EXPECT_EQ(decodeFailure<DaemonRequest>(R"({"show":{"_0":{"dialog":{"Title":"Hi"},"wait":true}}})"),
              "show._0.environment: required key missing");
}

} // namespace
} // namespace tallowick
