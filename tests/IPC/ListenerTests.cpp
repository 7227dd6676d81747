/*
 * Tests the Listener that serves a Unix socket file. The cases cover creating the socket and its
 * mode, replacing a stale file, refusing a path held by a live server or by a regular file,
 * removing the file on destruction, disconnecting untrusted peers, pausing when descriptors run
 * out, and the order in which queued connections are handed on. Most tests run the listener on a
 * LoopThread. The ordering test drives its own single-threaded io_context with run_one_for, so it
 * can count turns of the loop. The helpers leave a stale socket, capture a ListenerError message,
 * find the highest open descriptor and connect as another user.
 */
#include "TallowickKit/IPC/Listener.hpp"

#include "IPC/IPCTestSupport.hpp"
#include "Support/Polling.hpp"
#include "Support/RecordingLog.hpp"

#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowick {
namespace {

using testing::LoopThread;
using testing::TempDirectory;
using testing::waitFor;

// Leaves a socket file behind, as a crashed server does.
void leaveStaleSocket(const std::filesystem::path& path) {
    // Binding creates the socket file, and closing without listen or unlink leaves the file with
    // nothing behind it, so a connect to it is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size-1 bytes are copied, so sun_path always
    // stays NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Gives the ListenerError message, or "" when f does not throw. Exceptions of other types
// propagate.
template <typename F>
std::string listenerError(F&& f) {
    try {
        f();
    } catch (const ListenerError& error) {
        return error.what();
    }
    return "";
}

class ListenerTest : public ::testing::Test {
protected:
    TempDirectory dir;
    std::filesystem::path socketPath = dir.path() / "service.sock";
    LoopThread loop;
};

TEST_F(ListenerTest, AStaleSocketFileIsReplacedAndTheNewOneIsWorldConnectable) {
    leaveStaleSocket(socketPath);
    Listener listener(loop.executor(), socketPath);
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // 0666 lets any user connect, whatever the process umask.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(ListenerTest, ASecondServerOnTheSamePathIsRefusedAndTheFirstKeepsItsSocket) {
    Listener first(loop.executor(), socketPath);
    std::promise<void> accepted;
    first.start([&](std::shared_ptr<Connection> c) {
        c->close();
        accepted.set_value();
    });
    EXPECT_EQ(listenerError([&] { Listener second(loop.executor(), socketPath); }),
              "Cannot listen on " + socketPath.string() + ": another server is listening");
    // Connecting and sending proves the first listener still accepts on its socket after the
    // second one was refused.
    auto connection = Connection::connect(loop.executor(), socketPath.string());
    connection->start({});
    connection->send("{}", [](SendResult) {});
    auto future = accepted.get_future();
    waitFor(future);
    connection->close();
}

TEST_F(ListenerTest, AFileThatIsNotASocketIsNeverRemoved) {
    std::ofstream(socketPath) << "keep me";
    EXPECT_EQ(listenerError([&] { Listener listener(loop.executor(), socketPath); }),
              "Cannot listen on " + socketPath.string() + ": a file that is not a socket is in the way");
    EXPECT_TRUE(std::filesystem::is_regular_file(socketPath));
}

TEST_F(ListenerTest, APathTooLongForASocketAddressIsRefused) {
    // The temporary directory plus 120 characters exceeds the 108 bytes of sun_path, so the error
    // carries the ENAMETOOLONG text.
    const std::filesystem::path longPath = dir.path() / std::string(120, 'a');
    EXPECT_NE(listenerError([&] { Listener listener(loop.executor(), longPath); }).find("File name too long"),
              std::string::npos);
}

TEST_F(ListenerTest, StoppingRemovesTheSocketFile) {
    {
        Listener listener(loop.executor(), socketPath);
        EXPECT_TRUE(std::filesystem::exists(socketPath));
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(ListenerTest, APeerThatIsNotATrustedProgramIsDisconnected) {
    // The test program is not an installed Tallowick program.
    Listener listener(loop.executor(), socketPath, ListenerOptions{.trustedPrograms = TrustedPrograms({})});
    std::promise<std::string> refused;
    listener.start([](std::shared_ptr<Connection>) { ADD_FAILURE() << "accepted an untrusted peer"; },
                   [&](const std::string& reason) { refused.set_value(reason); });
    auto connection = Connection::connect(loop.executor(), socketPath.string());
    connection->start({});
    auto reply = connection->send("{}", asio::use_future);
    auto reason = refused.get_future();
    EXPECT_NE(waitFor(reason).find("is not an installed Tallowick program"), std::string::npos);
    SendResult result = waitFor(reply);
    // The connection is dropped before any reply, so the result has no reply.
    EXPECT_FALSE(result.reply);
}

// The highest descriptor this process has open.
int highestDescriptor() {
    int highest = 0;
    // Each entry in /proc/self/fd is named by an open descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

// With no descriptor left the listener neither ends nor spins: it says so
// once, pauses on its clock, and accepts the waiting peer once a
// descriptor is free again.
TEST_F(ListenerTest, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check memory through pipes of their own, and report
    // errors where none is when no descriptor is left for them.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    // With the manual clock the backoff shows up as a pending timer and fires only when advanced.
    // The recording log captures what the listener says.
    ManualClock clock;
    tallowick::testing::RecordingLog log;
    ListenerOptions options;
    options.clock = &clock;
    options.log = &log.log();
    Listener listener(loop.executor(), socketPath, options);
    std::atomic<int> connections{0};
    listener.start([&](std::shared_ptr<Connection> connection) {
        ++connections;
        connection->close();
    });
    // Created before the limit is tightened, so it does not need a free descriptor number later.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // No descriptor number above the current highest one can be opened.
    tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Free numbers below the limit are taken too, so none is left.
    std::vector<int> fillers;
    // dup takes the lowest free number, so this loop fills every gap below the limit until it
    // fails with EMFILE.
    for (int fd; (fd = ::dup(client)) >= 0;) {
        fillers.push_back(fd);
    }
    // connect needs no new descriptor in this process, so it succeeds and queues in the backlog,
    // while the listener's accept fails for lack of a descriptor.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const bool paused = test::waitUntil([&] { return clock.pendingTimers() == 1; });
    // The descriptors and the limit are restored before any ASSERT, because a failing ASSERT would
    // return and leave the process with none free.
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(paused) << "the listener does not wait on its clock";
    EXPECT_EQ(connections.load(), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines().at(0).starts_with("ERROR Cannot accept connections: ")) << log.lines().at(0);

    // Firing the backoff timer makes the listener retry accept, now that a descriptor is free, and
    // the queued peer is handed on.
    clock.advance(Listener::descriptorBackoffSeconds);
    EXPECT_TRUE(test::waitUntil([&] { return connections.load() == 1; }));
    EXPECT_EQ(log.lines().size(), 1u) << "said once";
    ::close(client);
}

// Connects to `path` `count` times as `uid` (the effective uid of a
// thread of its own, so the kernel records it for each connect).
std::vector<int> connectAs(unsigned uid, const std::filesystem::path& path, std::size_t count) {
    // A thread of its own because the raw setresuid syscall changes only the calling thread's
    // credentials, so the test's main thread keeps root.
    std::vector<int> clients;
    std::thread([&] {
        // -1 keeps the real and saved uids, so only the effective uid changes. uid 0 needs no
        // change when the test already runs as root.
        if (uid != 0 && ::syscall(SYS_setresuid, -1, uid, -1) != 0) {
            return;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // On failure the loop stops, returning fewer descriptors than asked for. The callers
            // check the count.
            if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                return;
            }
            clients.push_back(client);
        }
    }).join();
    return clients;
}

// A crowd waiting in the backlog is handed on a batch per turn of the
// loop, not one connection a turn; root's connection, behind it, is
// handed on at once, ahead of the crowd.
TEST_F(ListenerTest, RootIsTakenAheadOfACrowdWaitingInTheBacklog) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // Another user may reach the socket.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    // Not run by a background thread: the loop below runs one handler per call, so `turns` counts
    // the handlers that ran.
    asio::io_context context(1);
    Listener listener(context.get_executor(), socketPath);
    std::vector<std::shared_ptr<Connection>> handed;
    std::optional<std::size_t> rootsTurn;
    listener.start([&](std::shared_ptr<Connection> connection) {
        // peer() may be empty, and only a connection whose peer uid is 0 records its position.
        if (connection->peer() && connection->peer()->uid == 0) {
            rootsTurn = handed.size();
        }
        handed.push_back(std::move(connection));
    });
    constexpr std::size_t crowd = 3 * Listener::acceptBatch;
    // A non-root uid, so that these connections rank behind root's.
    std::vector<int> clients = connectAs(65534, socketPath, crowd);
    ASSERT_EQ(clients.size(), crowd);
    // Connected last, so root's connection sits behind the whole crowd in the backlog.
    const std::vector<int> roots = connectAs(0, socketPath, 1);
    ASSERT_EQ(roots.size(), 1u);
    clients.push_back(roots.front());
    std::size_t turns = 0;
    // Stops once every connection is handed on, after `crowd` turns, or when no handler runs
    // within 10 seconds.
    while (handed.size() < crowd + 1 && turns < crowd && context.run_one_for(std::chrono::seconds(10)) > 0) {
        ++turns;
    }
    EXPECT_EQ(handed.size(), crowd + 1);
    // crowd is 3 * acceptBatch, so a batch per turn needs about 3 turns. The bound of 11 leaves 8
    // turns for other handlers. One connection per turn would need far more.
    EXPECT_LE(turns, crowd / Listener::acceptBatch + 8);
    ASSERT_TRUE(rootsTurn);
    // 0 means root's connection was handed on before any of the crowd's.
    EXPECT_EQ(*rootsTurn, 0u) << "root waited behind the crowd";
    for (const int client : clients) {
        ::close(client);
    }
}

} // namespace
} // namespace tallowick
