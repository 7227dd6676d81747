// A waiting `show` whose daemon goes away: when it asks again, how long it
// waits between tries, when it gives up and what it says then. Time is the
// test's own: every sleep moves it, nothing sleeps.

#include "tallowick_cli/DaemonBridge.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tallowick::cli {
namespace {

const std::string runID = "0B8E4F7A-1C2D-4E5F-9A0B-1C2D3E4F5A6B";

Exchanged lostDaemon() { return Exchanged{DaemonClientError::unreachable("Connection closed"), true}; }
Exchanged noDaemon() { return Exchanged{DaemonClientError::unreachable("No such file or directory"), false}; }
Exchanged daemonReplied(DaemonResponse response) { return Exchanged{std::move(response), true}; }

DaemonResponse answeredOK() {
    RunResult result;
    result.runID = runID;
    result.dialogID = "d";
    result.outcome = RunOutcome::button;
    result.button = "ok";
    return DaemonResponse(DaemonResponse::Result{result});
}

// A daemon that answers each exchange as the script says, on the test's
// clock.
struct RestartScript {
    std::deque<Exchanged> answers;
    std::vector<std::string> sent;
    std::vector<double> sleeps;
    double now = 0;

    RunWait wait() {
        RunWait how;
        how.exchange = [this](std::string payload) {
            sent.push_back(std::move(payload));
            if (answers.empty())
                return noDaemon();
            Exchanged next = std::move(answers.front());
            answers.pop_front();
            return next;
        };
        how.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            now += seconds;
        };
        how.now = [this] { return now; };
        return how;
    }
};

// What a failure says, and its exit status.
struct WaitFailure {
    int status = 0;
    std::string message;
};

WaitFailure waitFailure(RestartScript& script) {
    ::testing::internal::CaptureStderr();
    WaitFailure failure;
    try {
        sendWaitingShow("show", runID, script.wait());
    } catch (const ExitStatusError& status) {
        failure.status = status.status();
    }
    failure.message = ::testing::internal::GetCapturedStderr();
    return failure;
}

TEST(WaitAcrossRestarts, TheRunIsAskedForAgainUntilTheRestartedDaemonAnswers) {
    RestartScript script;
    script.answers = {lostDaemon(), noDaemon(), noDaemon(), noDaemon(), daemonReplied(answeredOK())};
    const DaemonResponse response = sendWaitingShow("show", runID, script.wait());
    EXPECT_EQ(response, answeredOK());
    EXPECT_EQ(script.sleeps, (std::vector<double>{1, 2, 4, 8}));
    ASSERT_EQ(script.sent.size(), 5u);
    EXPECT_EQ(script.sent[0], "show");
    for (std::size_t i = 1; i < script.sent.size(); ++i)
        EXPECT_EQ(XPCCodec::decode<DaemonRequest>(script.sent[i]), DaemonRequest(DaemonRequest::Result{runID, true}));
}

TEST(WaitAcrossRestarts, NoDaemonAtFirstEndsAtOnceWith50) {
    RestartScript script;
    script.answers = {noDaemon()};
    const WaitFailure failure = waitFailure(script);
    EXPECT_EQ(failure.status, 50);
    EXPECT_EQ(failure.message, "tallowick: Tallowick daemon unreachable: No such file or directory\n");
    EXPECT_TRUE(script.sleeps.empty());
}

// The waits double to a minute; the daemon may stay away five minutes,
// counted from when it went; a daemon that came back and went again
// starts the count anew.
TEST(WaitAcrossRestarts, ADaemonThatStaysAwayPastTheLimitEndsWith50) {
    RestartScript script;
    script.answers = {lostDaemon()};
    const WaitFailure failure = waitFailure(script);
    EXPECT_EQ(failure.status, 50);
    EXPECT_EQ(script.sleeps, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60, 57}));
    EXPECT_EQ(script.now, RunWait::awayLimitSeconds);
    EXPECT_EQ(failure.message, "tallowick: Tallowick daemon unreachable: it went away while run " + runID +
                                   " waited for its answer, and did not come back within 300 s (No such file or directory)\n");

    RestartScript back;
    back.answers = {lostDaemon(), noDaemon(), noDaemon(), lostDaemon()};
    EXPECT_EQ(waitFailure(back).status, 50);
    EXPECT_EQ(back.now, 1 + 2 + 4 + RunWait::awayLimitSeconds) << "away anew from its second loss";
}

TEST(WaitAcrossRestarts, ARestartedDaemonThatNoLongerKnowsTheRunEndsWith50SayingSo) {
    struct Case {
        const char* what;
        DaemonResponse reply;
        std::string message;
    };
    const Case cases[] = {
        {"unknown", DaemonResponse::Error{30, "Unknown run '" + runID + "'"},
         "The daemon restarted while run " + runID + " waited, and no longer knows it: Unknown run '" + runID + "'"},
        {"an older daemon that does not wait", DaemonResponse::Queued{runID},
         "The daemon restarted while run " + runID +
             " waited, and does not wait for it again; read its answer later with 'tallowick result " + runID + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestartScript script;
        script.answers = {lostDaemon(), daemonReplied(c.reply)};
        const WaitFailure failure = waitFailure(script);
        EXPECT_EQ(failure.status, 50);
        EXPECT_EQ(failure.message, "tallowick: " + c.message + "\n");
    }
    // Any other refusal is the daemon's answer as ever.
    RestartScript refused;
    refused.answers = {lostDaemon(), daemonReplied(DaemonResponse::Error{20, "Not your run"})};
    EXPECT_EQ(sendWaitingShow("show", runID, refused.wait()), DaemonResponse(DaemonResponse::Error{20, "Not your run"}));
}

// A trigger or completion whose daemon restarted while its OnComplete list
// ran waits for that list as a show waits for its run: under the request's
// own identifier; the list's end is success, a list the restart cut short
// fails with the daemon's reason.
TEST(WaitAcrossRestarts, AWorkflowRequestWaitsForItsOnCompleteListAcrossARestart) {
    const std::string requestID = "5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
    const DaemonRequest complete(DaemonRequest::Complete{"patch", requestID});
    const std::string cutShort = "The daemon stopped while OnComplete action runScript(id: \"a\") ran as its child";
    struct Case {
        const char* what;
        DaemonResponse reply;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"the list ended", DaemonResponse::Ok{}, 0, ""},
        {"the list was cut short", DaemonResponse::Error{1, cutShort}, 1, "tallowick: " + cutShort + "\n"},
        {"the daemon no longer knows it", DaemonResponse::Error{30, "Unknown run '" + requestID + "'"}, 50,
         "tallowick: The daemon restarted while the complete of workflow 'patch' was under way, and no longer "
         "knows it: Unknown run '" + requestID + "'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestartScript script;
        script.answers = {lostDaemon(), noDaemon(), daemonReplied(c.reply)};
        ::testing::internal::CaptureStderr();
        int status = 0;
        try {
            sendWaitingWorkflowRequest(complete, requestID, "the complete of workflow 'patch'", script.wait());
        } catch (const ExitStatusError& failure) {
            status = failure.status();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(script.sent.size(), 3u);
        EXPECT_EQ(XPCCodec::decode<DaemonRequest>(script.sent[0]), complete);
        EXPECT_EQ(XPCCodec::decode<DaemonRequest>(script.sent[2]), DaemonRequest(DaemonRequest::Result{requestID, true}));
    }
}

} // namespace
} // namespace tallowick::cli
