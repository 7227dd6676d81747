/*
 * Exercises DaemonClient against a Listener on a socket in a temporary directory, with `answer` as
 * the daemon's request handler. Test bodies stay on the gtest thread and hand coroutines to
 * LoopThread::await, so each client is created, used and destroyed on the loop thread. `exchange`
 * and `attempt` turn a reply into its encoded JSON and a failure into its message, so results of
 * send, trySend and failedAtOnce can be compared as plain strings. Later tests cover many sends at
 * once on one client, choosing the socket from environment variables, and a two-way client that
 * answers the daemon's own requests and reports the loss of the connection.
 */
#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/Listener.hpp"
#include "TallowickKit/IPC/Messages.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <variant>

namespace tallowick {
namespace {

using testing::LoopThread;
using testing::TempDirectory;
using testing::waitFor;

// A stand-in daemon: pong for ping, an echo of the workflow for trigger, a
// bad-request error for what does not read, and nothing at all (zero bytes)
// for reset.
void answer(std::string payload, Reply reply) {
    // A payload that will not decode throws PayloadError, which the catch below turns into an
    // error reply with code 30.
    try {
        const auto request = XPCCodec::decode<DaemonRequest>(payload);
        // as<T>() gives a pointer to that alternative, or null when the request holds another one.
        if (request.as<DaemonRequest::Ping>()) {
            reply.send(XPCCodec::encode(DaemonResponse{DaemonResponse::Pong{tallowickXPCVersion, "0.1.4"}}));
        } else if (const auto* trigger = request.as<DaemonRequest::Trigger>()) {
            // The workflow ID comes back as the runID, which lets the concurrency test match each
            // reply to its own request.
            reply.send(XPCCodec::encode(DaemonResponse{DaemonResponse::Queued{trigger->workflowID}}));
        } else if (request.as<DaemonRequest::Reset>()) {
            // Zero bytes are not valid JSON, so the client's decoding of this reply fails.
            reply.send("");
        }
    } catch (const PayloadError& error) {
        reply.send(XPCCodec::encode(DaemonResponse{DaemonResponse::Error{30, std::string("Bad request: ") + error.what()}}));
    }
}

class DaemonClientTest : public ::testing::Test {
protected:
    void serve() {
        // Binds whatever socketPath holds at the time of the call. The development-mode test
        // changes the path first.
        listener = std::make_unique<Listener>(loop.executor(), socketPath);
        listener->start([](std::shared_ptr<Connection> connection) { connection->start({answer, {}, {}}); });
    }

    // Sends on a client of its own and gives the reply or the error text.
    std::string exchange(DaemonRequest request) {
        // Path and request are coroutine parameters rather than captures: the lambda is a
        // temporary, and only the parameters are copied into the coroutine frame, which outlives
        // it.
        return loop.await([](std::string path, DaemonRequest request) -> asio::awaitable<std::string> {
            auto executor = co_await asio::this_coro::executor;
            DaemonClient client(executor, path, std::nullopt);
            try {
                auto exchange = client.send(std::move(request));
                DaemonResponse response = co_await std::move(exchange);
                co_return XPCCodec::encode(response);
            } catch (const DaemonClientError& error) {
                // Only DaemonClientError is turned into text. Anything else propagates through the
                // future that LoopThread::await waits on.
                co_return error.what();
            }
        }(socketPath.string(), std::move(request)));
    }

    // The same through trySend, which hands a failure back as a value.
    std::string attempt(DaemonRequest request) {
        return loop.await([](std::string path, DaemonRequest request) -> asio::awaitable<std::string> {
            auto executor = co_await asio::this_coro::executor;
            DaemonClient client(executor, path, std::nullopt);
            auto sent = client.trySend(std::move(request));
            DaemonClientResult result = co_await std::move(sent);
            // A failure comes back as the variant's DaemonClientError alternative rather than as
            // an exception, so no try block is needed here.
            if (const auto* failure = std::get_if<DaemonClientError>(&result)) {
                co_return failure->what();
            }
            co_return XPCCodec::encode(std::get<DaemonResponse>(result));
        }(socketPath.string(), std::move(request)));
    }

    TempDirectory dir;
    // Initialised from `dir`, which works only because `dir` is declared above it and so is
    // constructed first.
    std::filesystem::path socketPath = dir.path() / "daemon.sock";
    // Declared after `dir`, so the loop thread is stopped before the temporary directory is
    // removed.
    LoopThread loop;
    // Destroyed first of all the members, while the loop thread is still running.
    std::unique_ptr<Listener> listener;
};

// Without serve() the socket file does not exist, so the send fails on connect with ENOENT.
TEST_F(DaemonClientTest, WithNoDaemonListeningASendIsUnreachable) {
    EXPECT_EQ(exchange(DaemonRequest::Ping{}), "Tallowick daemon unreachable: No such file or directory");
}

TEST_F(DaemonClientTest, APingIsAnsweredWithThePong) {
    serve();
    EXPECT_EQ(exchange(DaemonRequest::Ping{}), R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})");
}

// Only the prefix is checked, because the parser's own detail follows it. The second exchange runs
// only to print the text when the check fails.
TEST_F(DaemonClientTest, AZeroByteReplyIsABadReply) {
    serve();
    EXPECT_EQ(exchange(DaemonRequest::Reset{"w"}).rfind("Invalid reply from daemon: Invalid JSON", 0), 0u)
        << exchange(DaemonRequest::Reset{"w"});
}

TEST_F(DaemonClientTest, ARequestThatCannotBeEncodedIsAnsweredAsABadRequest) {
    serve();
    // The invalid UTF-8 ID still reaches the daemon. There `answer` catches the decoding
    // PayloadError and replies with the code 30 error, of which only the fixed prefix is compared.
    const std::string reply = exchange(DaemonRequest::Trigger{"\xff\xfe"});
    EXPECT_EQ(reply.rfind(R"({"error":{"code":30,"message":"Bad request: )", 0), 0u) << reply;
}

TEST_F(DaemonClientTest, TrySendEndsAsSendDoesWithTheFailureAsAValue) {
    // Before serve() both fail with the same unreachable message.
    EXPECT_EQ(attempt(DaemonRequest::Ping{}), exchange(DaemonRequest::Ping{}));
    serve();
    // A pong, a reply of zero bytes, a request that cannot be encoded.
    for (const DaemonRequest& request :
         {DaemonRequest{DaemonRequest::Ping{}}, DaemonRequest{DaemonRequest::Reset{"w"}},
          DaemonRequest{DaemonRequest::Trigger{"\xff\xfe"}}}) {
        EXPECT_EQ(attempt(request), exchange(request)) << XPCCodec::encode(request);
    }
}

// A connect failure that a new client already knows is reported by failedAtOnce with the same text
// a send would give. Once a listener exists, it reports nothing.
TEST_F(DaemonClientTest, AConnectThatFailedIsKnownAtOnceAsTheFailureOfASend) {
    auto failedAtOnce = [this] {
        return loop.await([](std::string path) -> asio::awaitable<std::string> {
            auto executor = co_await asio::this_coro::executor;
            DaemonClient client(executor, path, std::nullopt);
            const std::optional<DaemonClientError> failure = client.failedAtOnce();
            co_return failure ? failure->what() : "none";
        }(socketPath.string()));
    };
    EXPECT_EQ(failedAtOnce(), exchange(DaemonRequest::Ping{}));
    serve();
    EXPECT_EQ(failedAtOnce(), "none");
}

TEST_F(DaemonClientTest, ConcurrentSendsOnOneClientEachGetTheirOwnReply) {
    serve();
    auto work = [](std::string path) -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        DaemonClient client(executor, path, std::nullopt);
        // 50 sends at once, each in its own coroutine on the same client.
        auto matched = std::make_shared<int>(0);
        auto remaining = std::make_shared<int>(50);
        // Expires at time_point::max(), so it never fires on its own and works as an event:
        // cancel() is the only thing that wakes the waiter.
        auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        for (int i = 0; i < 50; ++i) {
            // The client is passed as a raw pointer. It stays alive because `work` does not return
            // until every coroutine has counted itself down.
            asio::co_spawn(
                executor,
                [](DaemonClient* client, int i, std::shared_ptr<int> matched, std::shared_ptr<int> remaining,
                   std::shared_ptr<asio::steady_timer> done) -> asio::awaitable<void> {
                    // Named first: GCC 12 destroys temporaries of a co_await
                    // expression twice.
                    DaemonRequest request = DaemonRequest::Trigger{"w" + std::to_string(i)};
                    auto exchange = client->send(std::move(request));
                    DaemonResponse response = co_await std::move(exchange);
                    const auto* queued = response.as<DaemonResponse::Queued>();
                    *matched += queued && queued->runID == "w" + std::to_string(i);
                    // The last send to finish wakes the waiting coroutine below.
                    if (--*remaining == 0) {
                        done->cancel();
                    }
                }(&client, i, matched, remaining, done),
                asio::detached);
        }
        asio::error_code ignored;
        // cancel() completes the wait with operation_aborted. redirect_error stores that in
        // `ignored`, so the co_await does not throw.
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return *matched;
    };
    // 50 means every reply reached the send that asked for it.
    EXPECT_EQ(loop.await(work(socketPath.string())), 50);
}

// The environment is process-wide, so both variables are removed again once the exchange is done.
// The one-argument constructor chooses its socket from them.
TEST_F(DaemonClientTest, InDevelopmentModeTheClientFindsTheDevelopmentSocket) {
    ::setenv("TALLOWICK_DEV", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // Must be set before serve(), which binds to socketPath.
    socketPath = dir.path() / "com.copperfen.Tallowick.daemon.dev.sock";
    serve();
    const std::string reply = loop.await([]() -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        DaemonClient client(executor);
        DaemonRequest ping = DaemonRequest::Ping{};
        auto exchange = client.send(ping);
        DaemonResponse response = co_await std::move(exchange);
        co_return XPCCodec::encode(response);
    }());
    ::unsetenv("TALLOWICK_DEV");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(reply, R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})");
}

// Without TALLOWICK_DEV the one-argument client aims at the fixed /run path. The test is skipped
// when that socket exists, since a real daemon could answer the ping.
TEST_F(DaemonClientTest, OutsideDevelopmentModeTheClientNeedsTheProductionDaemon) {
    ::unsetenv("TALLOWICK_DEV");
    // Nothing listens in /run/tallowick here: the client reports it as
    // unreachable rather than failing at construction.
    if (std::filesystem::exists("/run/tallowick/com.copperfen.Tallowick.daemon.sock")) {
        GTEST_SKIP() << "a production daemon is running";
    }
    const std::string reply = loop.await([]() -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        DaemonClient client(executor);
        DaemonRequest ping = DaemonRequest::Ping{};
        try {
            auto exchange = client.send(ping);
            co_await std::move(exchange);
        } catch (const DaemonClientError& error) {
            co_return error.what();
        }
        co_return "answered";
    }());
    // Only the prefix is fixed. The reason after it comes from the failed connect on this machine.
    EXPECT_EQ(reply.rfind("Tallowick daemon unreachable: ", 0), 0u) << reply;
}

// The agent's side: the daemon asks over the connection the client opened,
// the client answers, and the client hears when the daemon goes away.
TEST_F(DaemonClientTest, ATwoWayClientAnswersTheDaemonsRequestsAndHearsTheLoss) {
    // Carries the daemon-side Connection from the loop thread, where the accept handler runs, to
    // the test thread.
    std::promise<std::shared_ptr<Connection>> accepted;
    listener = std::make_unique<Listener>(loop.executor(), socketPath);
    listener->start([&accepted](std::shared_ptr<Connection> connection) {
        // No handlers: this side only sends requests and reads the replies.
        connection->start({});
        accepted.set_value(connection);
    });
    std::promise<std::string> lost;
    DaemonClientHandlers handlers;
    handlers.onRequest = [](std::string payload, Reply reply) {
        // The Reply is dropped unsent. The client then answers with lostReplyPayload, which is
        // what the "unanswered" ask below expects.
        if (payload == "unanswered")
            return;  // dropped: the lost-reply payload goes out
        reply.send("echo " + payload);
    };
    handlers.onLost = [&lost](const std::string& reason) { lost.set_value(reason); };
    handlers.lostReplyPayload = "no answer";
    auto client = std::make_unique<DaemonClient>(loop.executor(), socketPath.string(), std::nullopt, handlers);
    // The connection exists once the client has said something.
    loop.await([](DaemonClient* client) -> asio::awaitable<void> {
        DaemonRequest ping = DaemonRequest::Ping{};
        auto exchange = client->send(ping);
        co_await std::move(exchange);
    }(client.get()));
    auto daemonSide = accepted.get_future();
    // Bounded so that an accept that never happens fails the test instead of hanging it.
    ASSERT_EQ(daemonSide.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::shared_ptr<Connection> connection = daemonSide.get();
    auto ask = [&](std::string payload) {
        // With use_awaitable, send yields a SendResult. Its reply is empty when the exchange
        // failed, and then the error text is returned instead.
        return loop.await([](std::shared_ptr<Connection> connection, std::string payload) -> asio::awaitable<std::string> {
            auto exchange = connection->send(std::move(payload), asio::use_awaitable);
            SendResult result = co_await std::move(exchange);
            co_return result.reply.value_or("failed: " + result.error);
        }(connection, std::move(payload)));
    };
    EXPECT_EQ(ask("ping"), "echo ping");
    EXPECT_EQ(ask("unanswered"), "no answer");

    // Closing the daemon side is what makes the client call onLost with "Connection closed".
    connection->close();
    auto reason = lost.get_future();
    ASSERT_EQ(reason.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reason.get(), "Connection closed");
    // The client ends on its own loop.
    loop.await([]([[maybe_unused]] std::unique_ptr<DaemonClient> client) -> asio::awaitable<void> { co_return; }(
        std::move(client)));
}

// No socket exists, so the two-way client's connect fails at construction. The loss is reported
// through onLost with the connect error, without any send.
TEST_F(DaemonClientTest, ATwoWayClientWithoutADaemonHearsTheLoss) {
    std::promise<std::string> lost;
    DaemonClientHandlers handlers;
    handlers.onLost = [&lost](const std::string& reason) { lost.set_value(reason); };
    auto client = std::make_unique<DaemonClient>(loop.executor(), socketPath.string(), std::nullopt, handlers);
    auto reason = lost.get_future();
    ASSERT_EQ(reason.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reason.get(), "No such file or directory");
    // The client ends on its own loop.
    loop.await([]([[maybe_unused]] std::unique_ptr<DaemonClient> client) -> asio::awaitable<void> { co_return; }(
        std::move(client)));
}

} // namespace
} // namespace tallowick
