// trigger, reset and complete, run as the real program against a stand-in
// daemon in development mode: the request each sends, and how replies end it.

#include "Cli/StandInDaemon.hpp"

#include "TallowickKit/System/UUID.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tallowick::test {
namespace {

using WorkflowCommands = StandInDaemon;

TEST_F(WorkflowCommands, each_sends_its_request_with_the_identifier_unchanged) {
    serve(DaemonResponse::Ok{});
    const std::string id = "update now/it's \"urgent\"";
    struct Case {
        const char* word;
        DaemonRequest request;
        bool namesItself;
    };
    const Case cases[] = {
        {"trigger", DaemonRequest::Trigger{id}, true},
        {"reset", DaemonRequest::Reset{id}, false},
        {"complete", DaemonRequest::Complete{id}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        ChildResult r = run({c.word, id});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::optional<DaemonRequest> got = received();
        ASSERT_TRUE(got);
        // A trigger or completion names itself anew (to be waited for across
        // a restart of the daemon); the rest is the request as given.
        std::optional<std::string> requestID;
        std::visit(
            [&requestID](auto& request) {
                if constexpr (requires { request.requestID; })
                    requestID = std::exchange(request.requestID, std::nullopt);
            },
            got->kind);
        EXPECT_EQ(requestID.has_value(), c.namesItself);
        EXPECT_TRUE(!requestID || isRunIdentifier(*requestID)) << *requestID;
        EXPECT_EQ(got, std::optional<DaemonRequest>(c.request));
    }
}

TEST_F(WorkflowCommands, a_refusal_is_the_daemons_message_and_code) {
    serve(DaemonResponse::Error{30, "Unknown workflow 'x'"});
    ChildResult r = run({"trigger", "x"});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallowick: Unknown workflow 'x'\n");
}

TEST_F(WorkflowCommands, without_a_daemon_they_end_with_50) {
    ChildResult r = run({"complete", "w"});
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "");
}

TEST_F(WorkflowCommands, the_identifier_is_required) {
    ChildResult r = run({"reset"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("workflowID"), std::string::npos) << r.err;
}

} // namespace
} // namespace tallowick::test
