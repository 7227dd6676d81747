// The real daemon (Support/DaemonHarness.hpp) against clients that do not
// play fair: one that never reads its replies, and a crowd of made-up uids
// that fills every shared place. Clients of other users are real: they
// switch uid before they connect, so the daemon sees them as the kernel does.

#include "DaemonEndToEndSupport.hpp"

#include "Support/Polling.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tallowick;
using tallowick::test::DaemonHarness;
using tallowick::test::DaemonHarnessOptions;

namespace {

// A process of `uid` that connects, sends `requests` and then never reads
// a byte, holding its connection until it is killed.
class NeverReadingClient {
public:
    NeverReadingClient(const std::filesystem::path& socket, unsigned uid, const std::string& requests)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        // The child makes raw system calls only: the test has threads.
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        const char* next = requests.data();
        std::size_t left = requests.size();
        while (left > 0) {
            const ssize_t n = ::send(fd, next, left, MSG_NOSIGNAL);
            if (n <= 0)
                ::_exit(4);
            next += n;
            left -= static_cast<std::size_t>(n);
        }
        for (;;)
            ::pause();
    }
    ~NeverReadingClient()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NeverReadingClient(const NeverReadingClient&) = delete;
    NeverReadingClient& operator=(const NeverReadingClient&) = delete;

private:
    pid_t pid_ = -1;
};

std::string manyWorkflows(int count)
{
    std::string json = R"({"Dialogs":[{"ID":"d","Title":"Hello"}],"Workflows":[)";
    for (int i = 0; i < count; ++i)
        json += std::string(i ? "," : "") + R"({"ID":"w)" + std::to_string(i) +
                R"(","DialogID":"d","Triggers":["manual"]})";
    return toPlist(parseJSON(json + "]}"), PlistFormat::xml);
}

// The sanitizer's quarantine keeps freed memory resident; a small one lets
// the daemon's resident size say what it holds.
std::vector<std::string> smallQuarantine()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(options ? options : "") + ":quarantine_size_mb=8"};
}

// A client that sends 800 `status` requests about 2,000 workflows and reads
// nothing is held to a bounded backlog: the daemon stops taking its
// requests while their replies wait, and cuts it off once it has read
// nothing for 30 s, said once. Root's pings are answered meanwhile.
TEST(UnfairClientsEndToEnd, AClientThatNeverReadsItsRepliesStarvesNobody)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon(DaemonHarnessOptions{.extraEnvironment = smallQuarantine()});
    daemon.writePreferences("com.copperfen.Tallowick.plist", manyWorkflows(2000));
    daemon.start();
    ASSERT_TRUE(daemon.waitForLog("Configuration loaded (startup): 1 dialogs, 2000 workflows"));
    // One status reply, read, so what the daemon allocates for one is
    // resident before the baseline.
    const DaemonResponse status = daemon.request(DaemonRequest::Status{}, 0);
    ASSERT_TRUE(status.as<DaemonResponse::Status>());
    const std::size_t replyBytes = XPCCodec::encode(status).size();
    const long before = daemon.residentKiB();

    std::string requests;
    for (std::uint64_t id = 1; id <= 800; ++id)
        appendFrame(requests, FrameKind::request, id, R"({"status":{}})");
    NeverReadingClient nobody(daemon.socketPath(), 65534, requests);

    // Until the daemon gives up on it, root pings and the resident size is
    // watched.
    long most = before;
    int pings = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (daemon.countLog("it read none of its replies for 30 s") == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::string seen;
            for (const std::string& line : daemon.logLines())
                seen += "\n  " + line;
            FAIL() << "the daemon never cut the client off; replies of " << replyBytes << " bytes; log:" << seen;
        }
        const DaemonResponse pong = daemon.request(DaemonRequest::Ping{}, 0);
        ASSERT_TRUE(pong.as<DaemonResponse::Pong>());
        ++pings;
        most = std::max(most, daemon.residentKiB());
    }
    EXPECT_EQ(daemon.countLog("Closing a connection of uid 65534: it read none of its replies for 30 s"), 1u);
    EXPECT_GT(pings, 0);
    // Without the bound: 800 replies of `replyBytes`, 350 MB here, or the
    // user's budget of 64 MiB before the connection is closed for it.
    EXPECT_LT(most - before, 48 * 1024) << "from " << before << " KiB to " << most << " KiB; replies of "
                                          << replyBytes << " bytes";
    EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 0).as<DaemonResponse::Pong>());
    EXPECT_EQ(daemon.stop(), 0);
}

// Processes of one uid holding `count` connections that send nothing; each
// connection the daemon refuses or closes is reported with one byte on a
// pipe. Killed with the object.
class Crowd {
public:
    Crowd(const std::filesystem::path& socket, unsigned uid, int count)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        // Everything the child uses is made before the fork: the test has threads.
        std::vector<pollfd> sockets(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            for (pollfd& entry : sockets) {
                entry.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (entry.fd < 0 || ::connect(entry.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    ::_exit(3);
            }
            for (;;) {
                if (::poll(sockets.data(), sockets.size(), -1) < 0)
                    continue;
                for (pollfd& entry : sockets) {
                    if (entry.fd < 0 || entry.revents == 0)
                        continue;
                    ::close(entry.fd);
                    entry.fd = -1;
                    if (::write(report[1], "d", 1) != 1)
                        ::_exit(4);
                }
            }
        }
        ::close(report[1]);
        report_ = report[0];
        ::fcntl(report_, F_SETFL, O_NONBLOCK);
    }
    ~Crowd()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(report_);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Connections refused or closed so far.
    std::size_t dropped()
    {
        char bytes[256];
        ssize_t n = 0;
        while ((n = ::read(report_, bytes, sizeof bytes)) > 0)
            dropped_ += static_cast<std::size_t>(n);
        return dropped_;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::size_t dropped_ = 0;
};

std::size_t droppedOverall(std::vector<std::unique_ptr<Crowd>>& crowds)
{
    std::size_t dropped = 0;
    for (auto& crowd : crowds)
        dropped += crowd->dropped();
    return dropped;
}

// 70 made-up uids (one person can hold thousands: subordinate uid ranges)
// each open 64 connections, more than the 4,096 shared places and the 4
// each user keeps; uid 1000, which holds none, still gets its ping and its
// agent's hello answered. A storm of 3,500 more attempts leaves a few log
// lines about it, not one per attempt.
TEST(UnfairClientsEndToEnd, UsersFillingTheSharedPlacesLeaveRoomForAnother)
{
    REQUIRE_HARNESS();
    // The daemon inherits the descriptor limit, as its unit sets it.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(65536, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 8192)
        GTEST_SKIP() << "needs 8,192 descriptors, the hard limit is " << limit.rlim_max;
    DaemonHarness daemon;
    daemon.start();
    const auto started = std::chrono::steady_clock::now();

    constexpr unsigned firstUID = 200000;
    constexpr std::size_t users = 70;
    constexpr std::size_t room = 4096 + users * 4;
    std::vector<std::unique_ptr<Crowd>> crowds;
    for (std::size_t i = 0; i < users; ++i)
        crowds.push_back(std::make_unique<Crowd>(daemon.socketPath(), firstUID + i, 64));
    // Every attempt past the room ends one connection: the newcomer's, or
    // one of a user holding more. Once all are in, every place is taken.
    ASSERT_TRUE(test::waitUntil([&] { return droppedOverall(crowds) == users * 64 - room; },
                                std::chrono::seconds(120)))
        << droppedOverall(crowds);

    const DaemonResponse pong = daemon.request(DaemonRequest::Ping{}, 1000);
    EXPECT_TRUE(pong.as<DaemonResponse::Pong>()) << XPCCodec::encode(pong);
    AgentHello hello;
    hello.session = SessionKind::aqua;
    auto agent = daemon.agent(hello, 1000);
    EXPECT_TRUE(daemon.waitForLog("Agent connected: aqua uid=1000"));

    // The storm: every user of the crowd tries 50 more times.
    for (std::size_t i = 0; i < users; ++i)
        crowds.push_back(std::make_unique<Crowd>(daemon.socketPath(), firstUID + i, 50));
    ASSERT_TRUE(test::waitUntil([&] { return droppedOverall(crowds) == users * 114 - room; },
                                std::chrono::seconds(120)))
        << droppedOverall(crowds);
    EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 1000).as<DaemonResponse::Pong>());

    // Ten lines at once, then one a minute.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    const std::size_t lines = daemon.countLog("Refusing connections: ") + daemon.countLog(", to make room for uid ");
    EXPECT_LE(lines, 10u + 1u + static_cast<std::size_t>(minutes.count())) << lines;
    EXPECT_GT(lines, 0u);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
