#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/Listener.hpp"

#include "IPC/IPCTestSupport.hpp"
#include "Support/Polling.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <limits>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowick {
namespace {

using testing::LoopThread;
using testing::TempDirectory;
using testing::waitFor;

// A raw client socket, for writing bytes no well-behaved peer would send.
int rawConnect(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `count` requests with the ids 1, 2, ..., each with an empty payload object.
std::string requestFrames(std::uint64_t count) {
    std::string frames;
    for (std::uint64_t id = 1; id <= count; ++id) {
        appendFrame(frames, FrameKind::request, id, "{}");
    }
    return frames;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads frames until `count` arrived or the peer closed.
std::vector<Frame> readFrames(int fd, std::size_t count) {
    FrameReader reader;
    std::vector<Frame> frames;
    char buffer[4096];
    while (frames.size() < count) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        while (auto frame = reader.next()) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { socketPath = dir.path() / "service.sock"; }

    // A server that hands every request to `onRequest`.
    void serve(std::function<void(std::string, Reply)> onRequest,
               std::function<void(std::shared_ptr<Connection>)> onAccepted = {}) {
        listener = std::make_unique<Listener>(loop.executor(), socketPath);
        listener->start([this, onRequest, onAccepted](std::shared_ptr<Connection> connection) {
            {
                std::lock_guard lock(mutex);
                accepted.push_back(connection);
            }
            if (onAccepted) {
                onAccepted(connection);
            }
            connection->start({onRequest, {}, {}});
        });
    }

    // A server whose connections `prepare` sets up and starts (limits,
    // handlers), and one raw peer of it: its descriptor (-1 when
    // it could not connect) and the connection that serves it (none when
    // it was not accepted).
    struct ServedPeer {
        int fd = -1;
        std::shared_ptr<Connection> served;
    };
    ServedPeer serveRawPeer(std::function<void(const std::shared_ptr<Connection>&)> prepare) {
        listener = std::make_unique<Listener>(loop.executor(), socketPath);
        listener->start([this, prepare](std::shared_ptr<Connection> connection) {
            {
                std::lock_guard lock(mutex);
                accepted.push_back(connection);
            }
            prepare(connection);
        });
        ServedPeer peer;
        peer.fd = rawConnect(socketPath);
        if (peer.fd < 0 || !test::waitUntil([&] {
                std::lock_guard lock(mutex);
                return accepted.size() == 1;
            })) {
            return peer;
        }
        std::lock_guard lock(mutex);
        peer.served = accepted.back();
        return peer;
    }

    std::shared_ptr<Connection> client(ConnectOptions options = {}) {
        auto connection = Connection::connect(loop.executor(), socketPath.string(), options);
        connection->start({});
        return connection;
    }

    SendResult sendAndWait(const std::shared_ptr<Connection>& connection, std::string payload) {
        auto future = connection->send(std::move(payload), asio::use_future);
        return waitFor(future);
    }

    TempDirectory dir;
    std::filesystem::path socketPath;
    LoopThread loop;
    std::unique_ptr<Listener> listener;
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> accepted;
};

TEST_F(ConnectionTest, ARequestGetsItsReply) {
    serve([](std::string payload, Reply reply) { reply.send("echo:" + payload); });
    auto connection = client();
    SendResult result = sendAndWait(connection, R"({"ping":{}})");
    ASSERT_TRUE(result.reply) << result.error;
    EXPECT_EQ(*result.reply, R"(echo:{"ping":{}})");
    connection->close();
}

TEST_F(ConnectionTest, ManyRequestsInFlightEachGetTheirOwnReplyInAnyOrder) {
    // The server holds every reply until all 50 requests are in, then
    // answers them last first.
    constexpr int count = 50;
    std::vector<std::pair<std::string, Reply>> held;
    serve([&held](std::string payload, Reply reply) {
        held.emplace_back(std::move(payload), std::move(reply));
        if (held.size() == count) {
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                it->second.send("re:" + it->first);
            }
            held.clear();
        }
    });
    auto connection = client();
    std::vector<std::future<SendResult>> futures;
    for (int i = 0; i < count; ++i) {
        futures.push_back(connection->send("n" + std::to_string(i), asio::use_future));
    }
    for (int i = 0; i < count; ++i) {
        SendResult result = waitFor(futures[i]);
        ASSERT_TRUE(result.reply) << result.error;
        EXPECT_EQ(*result.reply, "re:n" + std::to_string(i));
    }
    connection->close();
}

TEST_F(ConnectionTest, TenThousandConcurrentRequestsComplete) {
    serve([](std::string payload, Reply reply) { reply.send(std::move(payload)); });
    auto connection = client();
    std::vector<std::future<SendResult>> futures;
    futures.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        futures.push_back(connection->send(std::to_string(i), asio::use_future));
    }
    int matched = 0;
    for (int i = 0; i < 10000; ++i) {
        SendResult result = waitFor(futures[i]);
        matched += result.reply && *result.reply == std::to_string(i);
    }
    EXPECT_EQ(matched, 10000);
    connection->close();
}

TEST_F(ConnectionTest, PayloadsLargerThanTheSocketBufferArriveWhole) {
    // Several megabytes each way, several at once: frames that the socket
    // takes only in parts must still leave whole and in order.
    serve([](std::string payload, Reply reply) { reply.send(payload + payload); });
    auto connection = client();
    std::vector<std::string> payloads;
    std::vector<std::future<SendResult>> futures;
    for (int i = 0; i < 4; ++i) {
        std::string payload(std::size_t(1 + i) * 1024 * 1024, '\0');
        for (std::size_t at = 0; at < payload.size(); ++at) {
            payload[at] = static_cast<char>('a' + (at * 7 + std::size_t(i)) % 26);
        }
        futures.push_back(connection->send(payload, asio::use_future));
        payloads.push_back(std::move(payload));
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SendResult result = waitFor(futures[i]);
        ASSERT_TRUE(result.reply) << result.error;
        EXPECT_TRUE(*result.reply == payloads[i] + payloads[i]) << "payload " << i;
    }
    // A small request right after still gets its own answer.
    SendResult small = sendAndWait(connection, "x");
    ASSERT_TRUE(small.reply) << small.error;
    EXPECT_EQ(*small.reply, "xx");
    connection->close();
}

TEST_F(ConnectionTest, AnUnansweredReplyAnswersWithAnInternalError) {
    serve([](std::string, Reply) { /* the reply is dropped here */ });
    auto connection = client();
    SendResult result = sendAndWait(connection, "{}");
    ASSERT_TRUE(result.reply) << result.error;
    EXPECT_EQ(*result.reply, R"({"error":{"code":1,"message":"internal error"}})");
    connection->close();
}

TEST_F(ConnectionTest, TheLostReplyPayloadCanBeSetPerConnection) {
    serve([](std::string, Reply) {},
          [](std::shared_ptr<Connection> c) { c->setLostReplyPayload(R"({"error":{"_0":"internal error"}})"); });
    auto connection = client();
    SendResult result = sendAndWait(connection, "{}");
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, R"({"error":{"_0":"internal error"}})");
    connection->close();
}

TEST_F(ConnectionTest, ClosingTheServerEndFailsEveryPendingRequest) {
    std::promise<void> arrived;
    std::vector<Reply> held;
    serve([&](std::string, Reply reply) {
        held.push_back(std::move(reply));
        if (held.size() == 3) {
            arrived.set_value();
        }
    });
    auto connection = client();
    std::vector<std::future<SendResult>> futures;
    for (int i = 0; i < 3; ++i) {
        futures.push_back(connection->send("{}", asio::use_future));
    }
    auto arrivedFuture = arrived.get_future();
    waitFor(arrivedFuture);
    {
        std::lock_guard lock(mutex);
        accepted.at(0)->close();
    }
    for (auto& future : futures) {
        SendResult result = waitFor(future);
        EXPECT_FALSE(result.reply);
        EXPECT_EQ(result.error, "Connection closed");
    }
    // Sends after the end fail at once with the same reason.
    EXPECT_EQ(sendAndWait(connection, "{}").error, "Connection closed");
}

TEST_F(ConnectionTest, ConnectingToNothingFailsWithTheSystemsReason) {
    auto connection = client();
    SendResult result = sendAndWait(connection, "{}");
    EXPECT_FALSE(result.reply);
    EXPECT_EQ(result.error, "No such file or directory");

    // A socket file whose server is gone refuses the connection.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(sendAndWait(client(), "{}").error, "Connection refused");
}

// A server whose backlog is full is waited for, not failed: the client
// connects once the server has taken those before it.
TEST_F(ConnectionTest, AFullBacklogIsWaitedFor) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    std::vector<int> before;
    for (;;) {
        const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(filler, 0);
        before.push_back(filler);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        ASSERT_LT(before.size(), 64u) << "the backlog does not fill";
    }
    auto connection = client();
    auto reply = connection->send("ping", asio::use_future);

    // Those before it are taken (all but the last connected), and then it:
    // its request is answered.
    auto take = [server]() {
        pollfd ready{server, POLLIN, 0};
        return ::poll(&ready, 1, 10000) == 1 ? ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    };
    for (std::size_t taken = 0; taken + 1 < before.size(); ++taken) {
        const int accepted = take();
        ASSERT_GE(accepted, 0);
        ::close(accepted);
    }
    const std::optional<int> served = take();
    ASSERT_GE(*served, 0) << "the client never connected";
    FrameReader reader;
    std::optional<Frame> request;
    while (!request) {
        char bytes[256];
        const ssize_t count = ::read(*served, bytes, sizeof bytes);
        ASSERT_GT(count, 0);
        reader.feed(std::string_view(bytes, static_cast<std::size_t>(count)));
        request = reader.next();
    }
    EXPECT_EQ(request->payload, "ping");
    const std::string pong = encodeFrame(FrameKind::reply, request->id, "pong");
    ASSERT_EQ(::write(*served, pong.data(), pong.size()), static_cast<ssize_t>(pong.size()));
    SendResult result = waitFor(reply);
    ASSERT_TRUE(result.reply) << result.error;
    EXPECT_EQ(*result.reply, "pong");
    connection->close();
    ::close(*served);
    for (const int filler : before) {
        ::close(filler);
    }
    ::close(server);
}

TEST_F(ConnectionTest, AServerOfTheWrongUserIsRefusedBeforeAnythingIsSent) {
    std::atomic<int> requests = 0;
    serve([&](std::string, Reply reply) {
        ++requests;
        reply.send("{}");
    });
    auto connection = client(ConnectOptions{.requiredServerUID = ::getuid() + 1});
    SendResult result = sendAndWait(connection, "{}");
    EXPECT_FALSE(result.reply);
    EXPECT_NE(result.error.find("the server runs as user"), std::string::npos) << result.error;
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(sendAndWait(client(ConnectOptions{.requiredServerUID = ::getuid()}), "{}").reply);
}

TEST_F(ConnectionTest, AnOversizedFrameClosesOnlyItsOwnConnection) {
    serve([](std::string payload, Reply reply) { reply.send(std::move(payload)); });
    auto good = client();
    ASSERT_TRUE(sendAndWait(good, "before").reply);

    int bad = rawConnect(socketPath);
    ASSERT_GE(bad, 0);
    // A length of 16 MiB + 1: the server must hang up without waiting for
    // the body.
    ASSERT_TRUE(writeAll(bad, std::string("\x01\x00\x00\x01\x01", 5)));
    char byte;
    EXPECT_EQ(::read(bad, &byte, 1), 0);
    ::close(bad);

    SendResult after = sendAndWait(good, "after");
    ASSERT_TRUE(after.reply);
    EXPECT_EQ(*after.reply, "after");
    good->close();
}

TEST_F(ConnectionTest, RepliesWithUnknownIdsAndSecondRepliesAreIgnored) {
    // A hand-made server on a raw socket answers id 99 (never sent), then
    // the real id twice.
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    auto connection = client();
    auto first = connection->send("one", asio::use_future);
    int peer = ::accept(server, nullptr, nullptr);
    std::vector<Frame> requests = readFrames(peer, 1);
    ASSERT_EQ(requests.size(), 1u);
    std::string replies = encodeFrame(FrameKind::reply, 99, "stray");
    appendFrame(replies, FrameKind::reply, requests[0].id, "first");
    appendFrame(replies, FrameKind::reply, requests[0].id, "again");
    ASSERT_TRUE(writeAll(peer, replies));
    SendResult result = waitFor(first);
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, "first");

    auto second = connection->send("two", asio::use_future);
    requests = readFrames(peer, 1);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(writeAll(peer, encodeFrame(FrameKind::reply, requests[0].id, "second")));
    EXPECT_EQ(waitFor(second).reply.value_or(""), "second");
    connection->close();
    ::close(peer);
    ::close(server);
}

TEST_F(ConnectionTest, BytesSplitAtAwkwardPlacesStillMakeRequests) {
    std::vector<std::string> seen;
    serve([&](std::string payload, Reply reply) {
        seen.push_back(payload);
        reply.send("ok");
    });
    int fd = rawConnect(socketPath);
    ASSERT_GE(fd, 0);
    std::string stream = encodeFrame(FrameKind::request, 1, R"({"ping":{}})");
    appendFrame(stream, FrameKind::request, 2, "");
    for (char byte : stream) {
        ASSERT_TRUE(writeAll(fd, std::string_view(&byte, 1)));
    }
    std::vector<Frame> replies = readFrames(fd, 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], (Frame{FrameKind::reply, 1, "ok"}));
    EXPECT_EQ(replies[1], (Frame{FrameKind::reply, 2, "ok"}));
    ::close(fd);
}

TEST_F(ConnectionTest, WritingToAVanishedPeerRaisesNoSignal) {
    // With the default disposition a SIGPIPE would end the test program.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    Connection::Socket mine(loop.executor());
    Connection::Socket theirs(loop.executor());
    asio::local::connect_pair(mine, theirs);
    theirs.close();
    // Not started, so nothing reads the end of file first: the write itself
    // meets the closed peer.
    auto connection = Connection::adopt(std::move(mine), std::nullopt);
    SendResult result = sendAndWait(connection, "{}");
    EXPECT_FALSE(result.reply);
    EXPECT_EQ(result.error, "Broken pipe");
    std::signal(SIGPIPE, previous);
}

TEST_F(ConnectionTest, TheServerSeesTheUidOfAClientOfAnotherUser) {
    std::promise<PeerCredentials> seen;
    serve([](std::string, Reply reply) { reply.send("{}"); },
          [&](std::shared_ptr<Connection> c) { seen.set_value(c->peer().value()); });
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // The temp directory is 0700 and root's: let the other user reach the socket.
    ::chmod(dir.path().c_str(), 0755);
    // The child uses raw system calls only: the parent has threads.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        int fd = rawConnect(socketPath);
        if (fd < 0 || !writeAll(fd, encodeFrame(FrameKind::request, 1, "{}"))) {
            ::_exit(3);
        }
        ::_exit(readFrames(fd, 1).size() == 1 ? 0 : 4);
    }
    auto future = seen.get_future();
    PeerCredentials peer = waitFor(future);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(peer.uid, 65534u);
    EXPECT_EQ(peer.gid, 65534u);
    EXPECT_EQ(peer.pid, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A frame must arrive whole within the deadline of its first byte: a peer
// that stalls halfway is cut off, one that is slow but finishes, or that
// waits between frames, is not.
TEST_F(ConnectionTest, AFrameStalledPastItsDeadlineClosesTheConnection) {
    ManualClock clock;
    std::promise<std::string> closed;
    std::atomic<int> overdue{0};
    listener = std::make_unique<Listener>(loop.executor(), socketPath);
    listener->start([&](std::shared_ptr<Connection> connection) {
        {
            std::lock_guard lock(mutex);
            accepted.push_back(connection);
        }
        connection->setFrameDeadline(clock, 30, [&] { ++overdue; });
        ConnectionHandlers handlers;
        handlers.onRequest = [](std::string payload, Reply reply) { reply.send(std::move(payload)); };
        handlers.onClose = [&](const std::string& reason) { closed.set_value(reason); };
        connection->start(std::move(handlers));
    });
    const int fd = rawConnect(socketPath);
    ASSERT_GE(fd, 0);
    auto deadlineRunning = [&] { return test::waitUntil([&] { return clock.pendingTimers() == 1; }); };

    const std::string slow = encodeFrame(FrameKind::request, 1, "slow but whole");
    ASSERT_TRUE(writeAll(fd, std::string_view(slow).substr(0, 10)));
    ASSERT_TRUE(deadlineRunning());
    clock.advance(29);
    ASSERT_TRUE(writeAll(fd, std::string_view(slow).substr(10)));
    ASSERT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::reply, 1, "slow but whole"}}));
    EXPECT_TRUE(test::waitUntil([&] { return clock.pendingTimers() == 0; })) << "a whole frame ends its deadline";

    clock.advance(3600);
    std::string stalled = encodeFrame(FrameKind::request, 2, std::string(maxFramePayload, 'x'));
    stalled.resize(4096);
    ASSERT_TRUE(writeAll(fd, stalled));
    ASSERT_TRUE(deadlineRunning());
    clock.advance(29.5);
    EXPECT_EQ(overdue.load(), 0);
    clock.advance(0.5);
    auto reason = closed.get_future();
    EXPECT_EQ(waitFor(reason), Connection::frameOverdueReason);
    EXPECT_EQ(overdue.load(), 1);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
}

// What an owner holds for frames it admitted, by their whole size, until
// it is let go; it may keep frames waiting.
struct Admitted {
    std::atomic<std::ptrdiff_t> held{0};
    std::atomic<std::ptrdiff_t> budget{std::numeric_limits<std::ptrdiff_t>::max()};
    std::atomic<int> waits{0};
    std::mutex lock;
    std::vector<IncomingFrame> asked;  // without their payloads

    FrameVerdict admit(const IncomingFrame& frame) {
        {
            std::lock_guard guard(lock);
            asked.push_back(frame);
            asked.back().payload.reset();
        }
        const auto bytes = static_cast<std::ptrdiff_t>(frame.payloadBytes);
        if (held + bytes > budget) {
            ++waits;
            return FrameVerdict::wait();
        }
        held += bytes;
        return FrameVerdict::take(std::shared_ptr<int>(new int(0), [this, bytes](int* made) {
            held -= bytes;
            delete made;
        }));
    }
};

// The owner is asked about each frame before more of it is read than the
// small buffer of the connection's place: a short one once it is whole,
// with its payload, a large one once its header is in, by its size. What
// it gives rides with the request until the reply is written. A frame it
// keeps waiting is read no further, closing nothing, until the owner
// resumes the connection; the frame then goes on.
TEST_F(ConnectionTest, AFrameIsReadOnlyOnceItsOwnerHasTakenIt) {
    auto admitted = std::make_shared<Admitted>();
    admitted->budget = 3 * 1024 * 1024;
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> payloadsSeen{0};
    listener = std::make_unique<Listener>(loop.executor(), socketPath);
    listener->start([&, admitted](std::shared_ptr<Connection> connection) {
        {
            std::lock_guard lock(mutex);
            accepted.push_back(connection);
        }
        ConnectionHandlers handlers;
        handlers.admitFrame = [&, admitted](const IncomingFrame& frame) {
            if (frame.payload) {
                EXPECT_EQ(frame.payload->size(), frame.payloadBytes);
                ++payloadsSeen;
            }
            return admitted->admit(frame);
        };
        handlers.onRequest = [](std::string payload, Reply reply) {
            EXPECT_TRUE(reply.keepsake());
            reply.send(std::to_string(payload.size()));
        };
        handlers.onClose = [&](const std::string&) { closed = true; };
        connection->start(std::move(handlers));
    });
    auto good = client();
    EXPECT_EQ(sendAndWait(good, "short").reply.value_or("no reply"), "5");
    const std::string large(2 * 1024 * 1024, 'x');
    EXPECT_EQ(sendAndWait(good, large).reply.value_or("no reply"), std::to_string(large.size()));
    EXPECT_EQ(payloadsSeen.load(), 1u) << "the short one was judged whole, the large one by its size";
    EXPECT_TRUE(test::waitUntil([&] { return admitted->held == 0; })) << admitted->held;
    good->close();
    ASSERT_TRUE(test::waitUntil([&] { return closed.load(); }));
    closed = false;

    // 5 MiB, beyond what the owner has: of it, no more than the socket
    // and the small buffer hold is taken from the peer.
    const int fd = rawConnect(socketPath);
    ASSERT_GE(fd, 0);
    const std::size_t payloadBytes = 5 * 1024 * 1024;
    const std::string frame = encodeFrame(FrameKind::request, 1, std::string(payloadBytes, 'x'));
    ASSERT_TRUE(test::waitUntil([&] {
        const ssize_t n = ::send(fd, frame.data(), 64 * 1024, MSG_NOSIGNAL | MSG_DONTWAIT);
        return admitted->waits > 0 || n < 0;
    }));
    std::size_t taken = 0;
    for (;;) {
        const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        taken += static_cast<std::size_t>(n);
    }
    EXPECT_LT(taken, std::size_t{2} * 1024 * 1024) << "the rest waits in the peer";
    std::shared_ptr<Connection> served;
    {
        std::lock_guard lock(mutex);
        served = accepted.back();
    }
    EXPECT_FALSE(closed.load()) << "an owner that says wait closes nothing";
    ::close(fd);
    ASSERT_TRUE(test::waitUntil([&] { return closed.load(); })) << "a peer gone while it waits is noticed";

    const int again = rawConnect(socketPath);
    ASSERT_GE(again, 0);
    std::thread writer([&] { writeAll(again, frame); });
    ASSERT_TRUE(test::waitUntil([&] { return admitted->waits > 1; }));
    {
        std::lock_guard lock(mutex);
        served = accepted.back();
    }
    admitted->budget = 8 * 1024 * 1024;
    served->resume();
    writer.join();
    EXPECT_EQ(readFrames(again, 1), (std::vector<Frame>{Frame{FrameKind::reply, 1, std::to_string(payloadBytes)}}));
    ::close(again);
    EXPECT_TRUE(test::waitUntil([&] { return admitted->held == 0; })) << admitted->held;
}

// A peer is given no more requests under way than the limit: each one
// beyond it is taken only once an earlier one was answered, and none is
// dropped.
TEST_F(ConnectionTest, RequestsBeyondTheLimitWaitForEarlierOnesToBeAnswered) {
    constexpr std::size_t limit = 4;
    constexpr std::size_t sent = 12;
    std::mutex lock;
    std::vector<Reply> unanswered;
    // For each request as it was taken: how many had been answered then.
    std::vector<std::size_t> answeredWhenTaken;
    std::size_t answered = 0;
    listener = std::make_unique<Listener>(loop.executor(), socketPath);
    // The server keeps nothing but the answer slots: a connection that
    // waits for its answers, reading nothing, lives on by itself.
    listener->start([&](std::shared_ptr<Connection> connection) {
        connection->limitRequests({.requestsInFlight = limit});
        ConnectionHandlers handlers;
        handlers.onRequest = [&](std::string, Reply reply) {
            std::lock_guard guard(lock);
            answeredWhenTaken.push_back(answered);
            unanswered.push_back(std::move(reply));
        };
        connection->start(std::move(handlers));
    });
    const int fd = rawConnect(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, requestFrames(sent)));
    auto taken = [&] {
        std::lock_guard guard(lock);
        return answeredWhenTaken.size();
    };
    ASSERT_TRUE(test::waitUntil([&] { return taken() == limit; }));
    for (std::size_t next = 0; next < sent; ++next) {
        {
            std::lock_guard guard(lock);
            ++answered;
            unanswered[next].send("answer");
        }
        ASSERT_TRUE(test::waitUntil([&] { return taken() == std::min(sent, limit + next + 1); })) << next;
    }
    std::lock_guard guard(lock);
    for (std::size_t i = limit; i < sent; ++i) {
        EXPECT_EQ(answeredWhenTaken[i], i - limit + 1) << "request " << i + 1;
    }
    EXPECT_EQ(readFrames(fd, sent).size(), sent);
    ::close(fd);
}

// What a request holds, counted from the moment it is taken until its
// reply has been written whole (or dropped with the connection).
struct HeldUntilWritten {
    explicit HeldUntilWritten(std::atomic<int>& alive) : alive(alive) { ++alive; }
    ~HeldUntilWritten() { --alive; }
    std::atomic<int>& alive;
};

// A peer that reads none of its replies holds little: requests wait while
// more than the bound is unsent, what a request holds stays held until its
// reply is written, and once the peer has taken nothing for the send
// deadline the connection closes. Taking some, slowly, starts the deadline
// again; setting the date does not move it.
TEST_F(ConnectionTest, APeerThatReadsNothingHoldsLittleAndIsCutOffAfterTheDeadline) {
    ManualClock clock;
    constexpr std::size_t replyBytes = 100 * 1024;
    constexpr std::size_t sent = 200;
    std::atomic<std::size_t> taken{0};
    std::atomic<int> unwritten{0};
    std::atomic<int> mostUnwritten{0};
    std::promise<std::pair<std::string, double>> closed;
    listener = std::make_unique<Listener>(loop.executor(), socketPath);
    listener->start([&](std::shared_ptr<Connection> connection) {
        {
            std::lock_guard guard(mutex);
            accepted.push_back(connection);
        }
        connection->limitRequests({.unsentBytes = 64 * 1024});
        connection->setSendDeadline(clock, 30);
        ConnectionHandlers handlers;
        handlers.admitFrame = [&](const IncomingFrame&) {
            auto held = std::make_shared<HeldUntilWritten>(unwritten);
            mostUnwritten = std::max(mostUnwritten.load(), unwritten.load());
            return FrameVerdict::take(held);
        };
        handlers.onRequest = [&](std::string, Reply reply) {
            ++taken;
            reply.send(std::string(replyBytes, 'r'));
        };
        handlers.onClose = [&](const std::string& reason) {
            closed.set_value({reason, clock.monotonicSeconds()});
        };
        connection->start(std::move(handlers));
    });
    const int fd = rawConnect(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, requestFrames(sent)));
    ASSERT_TRUE(test::waitUntil([&] { return taken > 0 && clock.pendingTimers() == 1; }));

    // Twenty seconds on, the peer reads until the server writes on (the
    // kernel wakes a writer only once much of the socket is free): its
    // deadline starts again.
    clock.advance(20);
    const std::size_t takenBefore = taken;
    char buffer[64 * 1024];
    ASSERT_TRUE(test::waitUntil([&] {
        ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return taken > takenBefore;
    })) << "the server wrote on";
    // A year later by the calendar, the deadline has not moved.
    clock.set(Date{clock.now().secondsSinceReference + 365 * 86400.0});
    // At 40 s the first deadline is due and finds the peer took bytes 20 s
    // ago (or later, while the server filled the socket again): it waits
    // on, and the connection stays.
    clock.advance(20);
    ASSERT_TRUE(test::waitUntil([&] { return clock.pendingTimers() == 1; })) << "the deadline waits on";
    auto end = closed.get_future();
    EXPECT_EQ(end.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Nothing read since: closed once 30 s have passed since the server
    // last wrote, which a busy machine may have done late. Time moves only
    // while the server writes nothing more (what waits for the peer stays
    // the same across a turn of the server's loop), until it is closed;
    // but no longer than one more deadline.
    auto queuedForPeer = [fd] {
        int bytes = 0;
        ::ioctl(fd, FIONREAD, &bytes);
        return bytes;
    };
    auto turnOfTheLoop = [this] {
        std::promise<void> turned;
        asio::post(loop.executor(), [&turned] { turned.set_value(); });
        turned.get_future().wait();
    };
    double advanced = 0;
    int queued = queuedForPeer();
    ASSERT_TRUE(test::waitUntil([&] {
        turnOfTheLoop();
        turnOfTheLoop();
        const int now = queuedForPeer();
        if (advanced < 30 && now == queued) {
            clock.advance(10);
            advanced += 10;
        }
        queued = now;
        return end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    const auto [reason, when] = waitFor(end);
    EXPECT_EQ(reason, Connection::sendOverdueReason);
    EXPECT_GE(when, 50);
    EXPECT_LE(advanced, 30);
    EXPECT_LE(taken.load(), 12u) << "of " << sent;
    // Beside the replies the socket took, at most the one that passed the
    // bound and the next waited.
    EXPECT_LE(mostUnwritten.load(), 6);
    EXPECT_TRUE(test::waitUntil([&] { return unwritten == 0; })) << "everything held came back";
    ::close(fd);
}

// A served peer that hangs up, or no longer reads, gets nothing more: the
// requests it sent and the server had not taken are dropped, and the
// server hears of the end at once rather than when a late reply finds the
// socket closed.
TEST_F(ConnectionTest, APeerThatHasGoneGetsNothingMoreTaken) {
    enum class Leaving { hangsUp, shutsItsReadSide };
    for (const Leaving leaving : {Leaving::hangsUp, Leaving::shutsItsReadSide}) {
        SCOPED_TRACE(leaving == Leaving::hangsUp ? "hangs up" : "shuts its read side");
        constexpr std::size_t limit = 4;
        std::mutex lock;
        std::vector<Reply> unanswered;
        std::atomic<std::size_t> taken{0};
        std::promise<std::string> closed;
        listener = std::make_unique<Listener>(loop.executor(), socketPath);
        listener->start([&](std::shared_ptr<Connection> connection) {
            connection->limitRequests({.requestsInFlight = limit});
            ConnectionHandlers handlers;
            handlers.onRequest = [&](std::string, Reply reply) {
                ++taken;
                std::lock_guard guard(lock);
                unanswered.push_back(std::move(reply));
            };
            handlers.onClose = [&](const std::string& reason) { closed.set_value(reason); };
            connection->start(std::move(handlers));
        });
        const int fd = rawConnect(socketPath);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, requestFrames(1000)));
        ASSERT_TRUE(test::waitUntil([&] { return taken == limit; }));
        auto end = closed.get_future();
        if (leaving == Leaving::hangsUp) {
            ::close(fd);
            // The server learns of it when it next stops to wait: after an
            // answer lets one more request in.
            std::lock_guard guard(lock);
            unanswered[0].send("late");
        } else {
            ::shutdown(fd, SHUT_RD);
            std::lock_guard guard(lock);
            unanswered[0].send("nobody reads this");
        }
        EXPECT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_LE(taken.load(), limit + 1);
        {
            std::lock_guard guard(lock);
            unanswered.clear();
        }
        if (leaving == Leaving::shutsItsReadSide) {
            ::close(fd);
        }
        listener.reset();
    }
}

// An owner that cannot take a request yet leaves it where it is: nothing
// more is read, the request is asked about again once the owner resumes
// the connection, and it is answered with what the owner gave it, which is
// held until the reply has been written.
TEST_F(ConnectionTest, ARequestTheOwnerCannotTakeYetWaitsForResume) {
    std::atomic<bool> admitting{false};
    std::atomic<int> asked{0};
    std::atomic<int> alive{0};
    listener = std::make_unique<Listener>(loop.executor(), socketPath);
    listener->start([&](std::shared_ptr<Connection> connection) {
        {
            std::lock_guard lock(mutex);
            accepted.push_back(connection);
        }
        ConnectionHandlers handlers;
        handlers.admitFrame = [&](const IncomingFrame& frame) {
            ++asked;
            if (!admitting || !frame.payload) {
                return FrameVerdict::wait();
            }
            return FrameVerdict::take(std::make_shared<HeldUntilWritten>(alive));
        };
        handlers.onRequest = [](std::string payload, Reply reply) {
            EXPECT_TRUE(reply.keepsake());
            reply.send("re: " + payload);
        };
        connection->start(std::move(handlers));
    });
    auto connection = client();
    auto first = connection->send("first", asio::use_future);
    auto second = connection->send("second", asio::use_future);
    ASSERT_TRUE(test::waitUntil([&] { return asked == 1; }));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    std::shared_ptr<Connection> served;
    {
        std::lock_guard lock(mutex);
        served = accepted.back();
    }
    admitting = true;
    served->resume();
    EXPECT_EQ(waitFor(first).reply.value_or("no reply"), "re: first");
    EXPECT_EQ(waitFor(second).reply.value_or("no reply"), "re: second");
    EXPECT_TRUE(test::waitUntil([&] { return alive == 0; }));
    connection->close();
}

// One payload sent to several peers is queued to each by reference and
// read whole by each; it is let go once every copy is written.
TEST_F(ConnectionTest, APayloadSharedByManyRepliesIsSentWholeToEach) {
    const auto shared = std::make_shared<const std::string>(std::string(3 * 1024 * 1024, 's'));
    serve([&](std::string, Reply reply) { reply.send(shared); });
    auto one = client();
    auto two = client();
    auto a = one->send("a", asio::use_future);
    auto b = two->send("b", asio::use_future);
    EXPECT_EQ(waitFor(a).reply.value_or("no reply"), *shared);
    EXPECT_EQ(waitFor(b).reply.value_or("no reply"), *shared);
    EXPECT_TRUE(test::waitUntil([&] { return shared.use_count() == 1; }));
    one->close();
    two->close();
}

// A server that will not serve a peer answers every request of it, those
// sent already and those still to come, then hangs up. Only the end that
// connected takes such an answer: a server never sees its peer refuse it.
TEST_F(ConnectionTest, ARefusedConnectionAnswersEveryRequestWithTheRefusal) {
    serve({}, [](std::shared_ptr<Connection> connection) { connection->refuse("not you"); });
    auto connection = client();
    auto first = connection->send("one", asio::use_future);
    EXPECT_EQ(waitFor(first).reply.value_or("no reply"), "not you");
    auto later = connection->send("two", asio::use_future);
    EXPECT_EQ(waitFor(later).reply.value_or("no reply"), "not you");

    asio::local::stream_protocol::socket mine(loop.io()), theirs(loop.io());
    asio::local::connect_pair(mine, theirs);
    const int raw = theirs.release();
    auto adopted = Connection::adopt(std::move(mine), std::nullopt);
    adopted->start({});
    auto asked = adopted->send("question", asio::use_future);
    const std::vector<Frame> questions = readFrames(raw, 1);
    ASSERT_EQ(questions.size(), 1u);
    std::string answers = encodeFrame(FrameKind::reply, 0, "not you");
    appendFrame(answers, FrameKind::reply, questions[0].id, "answer");
    ASSERT_TRUE(writeAll(raw, answers));
    EXPECT_EQ(waitFor(asked).reply.value_or("no reply"), "answer");
    adopted->close();
    ::close(raw);
}

TEST_F(ConnectionTest, KillingTheServerMidRequestFailsTheClientAtOnce) {
    // The server is another process that reads the request and never answers.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 1) != 0) {
            ::_exit(2);
        }
        if (::write(ready[1], "l", 1) != 1) {
            ::_exit(3);
        }
        int peer = ::accept(server, nullptr, nullptr);
        readFrames(peer, 1);
        if (::write(ready[1], "r", 1) != 1) {
            ::_exit(3);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto connection = client();
    auto future = connection->send("{}", asio::use_future);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    SendResult result = waitFor(future);
    EXPECT_FALSE(result.reply);
    EXPECT_FALSE(result.error.empty());
    ::close(ready[0]);
}

// A frame the owner cannot take yet keeps a deadline: once it has waited
// that long, the peer is told why (as the answer to every request) and
// the connection closes, so nothing waits for ever on memory that does not
// come back. A peer that hangs up while its request waits is noticed at
// once, though nothing more is read from it.
TEST_F(ConnectionTest, AFrameThatWaitsToBeTakenHasADeadlineAndItsPeerIsWatched) {
    for (const bool hangsUp : {false, true}) {
        SCOPED_TRACE(hangsUp ? "hangs up" : "waits");
        ManualClock clock;
        std::atomic<int> asked{0};
        std::promise<std::string> closed;
        listener = std::make_unique<Listener>(loop.executor(), socketPath);
        listener->start([&](std::shared_ptr<Connection> connection) {
            connection->setAdmissionDeadline(clock, 30, [] { return std::string("busy"); });
            ConnectionHandlers handlers;
            handlers.admitFrame = [&](const IncomingFrame&) {
                ++asked;
                return FrameVerdict::wait();
            };
            handlers.onClose = [&](const std::string& reason) { closed.set_value(reason); };
            connection->start(std::move(handlers));
        });
        const int fd = rawConnect(socketPath);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, requestFrames(1)));
        ASSERT_TRUE(test::waitUntil([&] { return asked == 1 && clock.pendingTimers() == 1; }));
        auto reason = closed.get_future();
        if (hangsUp) {
            ::close(fd);
            EXPECT_EQ(waitFor(reason), Connection::peerGoneReason);
        } else {
            clock.advance(29.5);
            EXPECT_EQ(reason.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            clock.advance(0.5);
            EXPECT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::reply, 0, "busy"}}));
            EXPECT_EQ(waitFor(reason), "refused");
            char byte;
            EXPECT_EQ(::read(fd, &byte, 1), 0);
            ::close(fd);
        }
        EXPECT_EQ(asked.load(), 1);
        listener.reset();
    }
}

// Requests beyond the limit wait in the peer's socket, and so does what
// follows them, a reply too: it is read, in order, once the earlier
// requests are answered. Nothing piles up in this end.
TEST_F(ConnectionTest, WhatFollowsRequestsBeyondTheLimitComesOnceTheyAreAnswered) {
    std::mutex lock;
    std::vector<Reply> unanswered;
    std::vector<std::string> taken;
    const ServedPeer peer = serveRawPeer([&](const std::shared_ptr<Connection>& connection) {
        connection->limitRequests({.requestsInFlight = 2});
        ConnectionHandlers handlers;
        handlers.onRequest = [&](std::string payload, Reply reply) {
            std::lock_guard guard(lock);
            taken.push_back(std::move(payload));
            unanswered.push_back(std::move(reply));
        };
        connection->start(std::move(handlers));
    });
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(peer.served);
    const int fd = peer.fd;
    const std::shared_ptr<Connection> served = peer.served;
    auto asked = served->send("are you ready?", asio::use_future);
    ASSERT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::request, 1, "are you ready?"}}));
    // Three requests of the peer's, then its answer.
    std::string frames;
    for (std::uint64_t id = 1; id <= 3; ++id)
        appendFrame(frames, FrameKind::request, id, "request " + std::to_string(id));
    appendFrame(frames, FrameKind::reply, 1, "ready");
    ASSERT_TRUE(writeAll(fd, frames));
    auto takenCount = [&] {
        std::lock_guard guard(lock);
        return taken.size();
    };
    ASSERT_TRUE(test::waitUntil([&] { return takenCount() == 2; }));
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        std::lock_guard guard(lock);
        unanswered[0].send("one");
    }
    EXPECT_EQ(waitFor(asked).reply.value_or("no reply"), "ready");
    EXPECT_EQ(takenCount(), 3u);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(taken[2], "request 3");
        unanswered.clear();
    }
    ::close(fd);
}

// An answer this end awaits (sent with a keeper that lives) is asked about
// as one, and so is every request of the peer's before it: an owner may
// then pass a request over, and it is answered at once and never held,
// nor taken. A frame the owner kept waiting before the answer was awaited
// is asked about again once it is. Once the keeper is gone, the reply is a
// reply as any other.
TEST_F(ConnectionTest, RequestsBeforeAnAwaitedAnswerMayBePassedOver) {
    struct Owner {
        std::atomic<bool> tight{true};
        std::atomic<int> taken{0};
        std::mutex lock;
        std::vector<IncomingFrame> asked;
    };
    auto owner = std::make_shared<Owner>();
    const ServedPeer peer = serveRawPeer([owner](const std::shared_ptr<Connection>& connection) {
        ConnectionHandlers handlers;
        handlers.admitFrame = [owner](const IncomingFrame& frame) {
            {
                std::lock_guard guard(owner->lock);
                owner->asked.push_back(frame);
                owner->asked.back().payload.reset();
            }
            if (frame.kind == FrameKind::request && owner->tight)
                return frame.answer ? FrameVerdict::skip("busy") : FrameVerdict::wait();
            return FrameVerdict::take(std::make_shared<int>(0));
        };
        handlers.onRequest = [owner](std::string, Reply reply) {
            ++owner->taken;
            reply.send("taken");
        };
        connection->start(std::move(handlers));
    });
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(peer.served);
    const int fd = peer.fd;
    const std::shared_ptr<Connection> served = peer.served;
    auto lastAsked = [&] {
        std::lock_guard guard(owner->lock);
        return owner->asked.empty() ? IncomingFrame{} : owner->asked.back();
    };
    // A request that waits; then the server awaits an answer behind it.
    const std::string request(1024 * 1024, 'r');
    std::thread writer([&] { writeAll(fd, encodeFrame(FrameKind::request, 7, request)); });
    ASSERT_TRUE(test::waitUntil([&] { return lastAsked().id == 7; }));
    EXPECT_FALSE(lastAsked().answer);
    auto keeper = std::make_shared<int>(0);
    auto asked = served->send("what do you say?", nullptr, AwaitedAnswer{keeper}, asio::use_future);
    writer.join();
    ASSERT_EQ(readFrames(fd, 2), (std::vector<Frame>{Frame{FrameKind::request, 1, "what do you say?"},
                                                     Frame{FrameKind::reply, 7, "busy"}}));
    ASSERT_TRUE(writeAll(fd, encodeFrame(FrameKind::reply, 1, "the answer")));
    const SendResult answered = waitFor(asked);
    EXPECT_EQ(answered.reply.value_or("no reply"), "the answer");
    EXPECT_TRUE(answered.keepsake) << "what the owner gave the reply rides with it";
    EXPECT_TRUE(lastAsked().answer);
    EXPECT_EQ(lastAsked().kind, FrameKind::reply);
    EXPECT_EQ(owner->taken.load(), 0);

    // A reply once its keeper has gone is no answer.
    auto late = served->send("and now?", nullptr, AwaitedAnswer{keeper}, asio::use_future);
    ASSERT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::request, 2, "and now?"}}));
    keeper.reset();
    ASSERT_TRUE(writeAll(fd, encodeFrame(FrameKind::reply, 2, "late")));
    EXPECT_EQ(waitFor(late).reply.value_or("no reply"), "late");
    EXPECT_FALSE(lastAsked().answer);

    // Its connection goes on as before: once the owner has room, the next
    // request is taken. A reply to nothing is passed over unasked.
    owner->tight = false;
    const std::size_t askedBefore = [&] {
        std::lock_guard guard(owner->lock);
        return owner->asked.size();
    }();
    std::string frames = encodeFrame(FrameKind::reply, 99, std::string(100 * 1024, 'z'));
    appendFrame(frames, FrameKind::request, 8, "next");
    ASSERT_TRUE(writeAll(fd, frames));
    EXPECT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::reply, 8, "taken"}}));
    {
        std::lock_guard guard(owner->lock);
        EXPECT_EQ(owner->asked.size(), askedBefore + 1);
    }
    ::close(fd);
}

// An awaited answer longer than its request allows is refused at its
// header: never read nor held, nor asked about, its request ends refused
// saying why, and the connection goes on to the peer's next frame.
TEST_F(ConnectionTest, AnAnswerLongerThanAwaitedIsRefusedAtItsHeader) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    const ServedPeer peer = serveRawPeer([asked](const std::shared_ptr<Connection>& connection) {
        ConnectionHandlers handlers;
        handlers.admitFrame = [asked](const IncomingFrame&) {
            ++*asked;
            return FrameVerdict::take(nullptr);
        };
        handlers.onRequest = [](std::string, Reply reply) { reply.send("taken"); };
        connection->start(std::move(handlers));
    });
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(peer.served);
    const int fd = peer.fd;
    auto keeper = std::make_shared<int>(0);
    auto refused = peer.served->send("what do you say?", nullptr, AwaitedAnswer{keeper, 64 * 1024}, asio::use_future);
    ASSERT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::request, 1, "what do you say?"}}));
    // Its header, and a little of its 8 MiB: the rest never needs to come.
    const std::string header = encodeFrame(FrameKind::reply, 1, std::string(8 * 1024 * 1024, 'a')).substr(0, 1024);
    ASSERT_TRUE(writeAll(fd, header));
    const SendResult result = waitFor(refused);
    EXPECT_FALSE(result.reply);
    EXPECT_TRUE(result.refused);
    EXPECT_EQ(result.error, "a reply of 8388608 bytes, where at most 65536 were awaited");
    EXPECT_EQ(asked->load(), 0) << "the owner was asked about it";
    // The rest of it is dropped as it comes; the next request is taken,
    // and an answer within its bound read.
    std::string rest = encodeFrame(FrameKind::reply, 1, std::string(8 * 1024 * 1024, 'a')).substr(1024);
    std::thread writer([&] { writeAll(fd, rest + encodeFrame(FrameKind::request, 5, "next")); });
    EXPECT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::reply, 5, "taken"}}));
    writer.join();
    auto answered = peer.served->send("and now?", nullptr, AwaitedAnswer{keeper, 64 * 1024}, asio::use_future);
    ASSERT_EQ(readFrames(fd, 1), (std::vector<Frame>{Frame{FrameKind::request, 2, "and now?"}}));
    ASSERT_TRUE(writeAll(fd, encodeFrame(FrameKind::reply, 2, std::string(64 * 1024, 'b'))));
    EXPECT_EQ(waitFor(answered).reply.value_or("no reply").size(), 64u * 1024);
    ::close(fd);
}

} // namespace
} // namespace tallowick
