// The real daemon (Support/DaemonHarness.hpp) against clients that do not
// play fair: one that never reads its replies, and a crowd of made-up uids
// that fills every shared place. Clients of other users are real: they
// switch uid before they connect, so the daemon sees them as the kernel does.

#include "DaemonEndToEndSupport.hpp"

#include "Support/Polling.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace tallowick;
using tallowick::test::DaemonHarness;
using tallowick::test::DaemonHarnessOptions;

namespace {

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
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            toPlist(parseJSON(test::manualWorkflowsDocument(2000)), PlistFormat::xml));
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
    test::NeverReadingClient nobody(daemon.socketPath(), 65534, requests);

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

std::size_t droppedOverall(std::vector<std::unique_ptr<test::IdleConnections>>& crowds)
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
    std::vector<std::unique_ptr<test::IdleConnections>> crowds;
    for (std::size_t i = 0; i < users; ++i)
        crowds.push_back(std::make_unique<test::IdleConnections>(daemon.socketPath(), firstUID + i, 64));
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
        crowds.push_back(std::make_unique<test::IdleConnections>(daemon.socketPath(), firstUID + i, 50));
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
