// The real daemon (Support/DaemonHarness.hpp) against clients that do not
// play fair: one that never reads its replies, and a crowd of made-up uids
// that fills every shared place. Clients of other users are real: they
// switch uid before they connect, so the daemon sees them as the kernel does.

#include "DaemonEndToEndSupport.hpp"

#include "tallowickd/PeerLimits.hpp"

#include "Support/Polling.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace tallowick;
using tallowick::test::DaemonHarness;
using tallowick::test::DaemonHarnessOptions;
using tallowick::test::waitUntil;

namespace {

// A client that sends 800 `status` requests about 2,000 workflows and reads
// nothing is held to a bounded backlog: the daemon stops taking its
// requests while their replies wait, and cuts it off once it has read
// nothing for 30 s, said once. Root's pings are answered meanwhile.
TEST(UnfairClientsEndToEnd, AClientThatNeverReadsItsRepliesStarvesNobody)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon(DaemonHarnessOptions{.extraEnvironment = test::smallQuarantine()});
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
    test::RequestingClients nobody(daemon.socketPath(), 65534, 1, requests);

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

// 200 workflows triggered by hand (their status list is large), and one
// triggered at login.
std::string hostileCasesDocument()
{
    std::string json = test::manualWorkflowsDocument(200);
    json.insert(json.rfind(']'), R"(,{"ID":"atLogin","DialogID":"d","Triggers":["login"]})");
    json.insert(1, R"("Settings":{"LogLevel":"debug"},)");
    return toPlist(parseJSON(json), PlistFormat::xml);
}

std::string framed(int count, const std::string& payload)
{
    std::string frames;
    for (int id = 1; id <= count; ++id)
        appendFrame(frames, FrameKind::request, static_cast<std::uint64_t>(id), payload);
    return frames;
}

const std::string statusRequest = R"({"status":{}})";
std::string helloRequest()
{
    AgentHello hello;
    hello.session = SessionKind::aqua;
    return XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello}));
}

test::Accounting accounting(DaemonHarness& daemon)
{
    const std::string line = daemon.accountingLine();
    const std::optional<test::Accounting> read = test::Accounting::parse(line);
    EXPECT_TRUE(read) << "no accounting: " << line;
    return read.value_or(test::Accounting{});
}

// What every case must leave true: root and a user in a session are
// answered, and by the daemon's own accounting nothing it charged ever
// passed its bound.
void expectBoundedAndServing(DaemonHarness& daemon)
{
    EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 0).as<DaemonResponse::Pong>()) << "root";
    EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 1001).as<DaemonResponse::Pong>()) << "alice, in a session";
    const test::Accounting held = accounting(daemon);
    EXPECT_LE(held.peak, held.limit);
    for (const test::Accounting::Pool* pool : {&held.sessionless, &held.sessionUsers, &held.agents})
        EXPECT_LE(pool->peak, pool->limit);
    EXPECT_TRUE(daemon.running());
}

// The hostile peers of a local user, each against a daemon of its own,
// short enough for every run: what each may make the daemon hold is
// charged before it is spent, root and a user in a session are answered
// meanwhile, and a peer that has gone gets nothing more. (How long and
// how much: bench_daemon_hostile_user, the same cases at full size.)
TEST(UnfairClientsEndToEnd, HostilePeersAreChargedBeforeTheyAreServed)
{
    REQUIRE_HARNESS();
    const PeerLimits limits;
    struct Case {
        std::string name;
        std::function<void(DaemonHarness&)> attack;
    };
    const Case cases[] = {
        {"a client that queues 4,000 status requests and hangs up",
         [&](DaemonHarness& daemon) {
             for (const test::Afterwards leaving : {test::Afterwards::hangsUp, test::Afterwards::shutsItsReadSide}) {
                 test::RequestingClients client(daemon.socketPath(), 65534, 1, framed(4000, statusRequest), leaving);
                 ASSERT_TRUE(waitUntil([&] { return client.done(); }));
                 // It has gone once its place is given back.
                 ASSERT_TRUE(waitUntil([&] { return accounting(daemon).sessionless.places == 0; }))
                     << daemon.accountingLine();
                 const test::Accounting gone = accounting(daemon);
                 EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 0).as<DaemonResponse::Pong>());
                 EXPECT_EQ(accounting(daemon).dispatched, gone.dispatched) << "nothing dispatched once it had gone";
                 EXPECT_LE(gone.dispatched, 2 * limits.requestsPerConnection);
                 EXPECT_TRUE(waitUntil([&] { return accounting(daemon).sessionless.bytes == 0; }));
             }
         }},
        {"every connection of one user at its request limit",
         [&](DaemonHarness& daemon) {
             test::RequestingClients clients(daemon.socketPath(), 65534, 64,
                                             framed(static_cast<int>(limits.requestsPerConnection), statusRequest));
             ASSERT_TRUE(waitUntil([&] { return clients.done(); }));
             // Under way: every connection is being served.
             ASSERT_TRUE(waitUntil([&] { return accounting(daemon).dispatched >= 64; })) << daemon.accountingLine();
             expectBoundedAndServing(daemon);
         }},
        {"four users at once, 16 connections and 50 requests each",
         [&](DaemonHarness& daemon) {
             std::vector<std::unique_ptr<test::RequestingClients>> users;
             for (unsigned uid = 200000; uid < 200004; ++uid)
                 users.push_back(std::make_unique<test::RequestingClients>(daemon.socketPath(), uid, 16,
                                                                           framed(50, statusRequest)));
             for (auto& user : users)
                 ASSERT_TRUE(waitUntil([&] { return user->done(); }));
             ASSERT_TRUE(waitUntil([&] { return accounting(daemon).dispatched >= 4 * 16; })) << daemon.accountingLine();
             expectBoundedAndServing(daemon);
         }},
        {"hellos from 64 users without a session, 4 each",
         [&](DaemonHarness& daemon) {
             test::HelloingUsers users(daemon.socketPath(), 200000, 64, 4, encodeFrame(FrameKind::request, 1, helloRequest()));
             ASSERT_TRUE(waitUntil([&] { return users.answers().total() == 256; }, std::chrono::seconds(120)));
             EXPECT_EQ(users.answers().refused, 256);
             EXPECT_EQ(daemon.countLog("Agent connected"), 0u);
             EXPECT_EQ(daemon.countLog("Trigger login"), 0u);
             EXPECT_LE(daemon.countLog("Refusing an agent of uid "), limits.logLinesAtOnce + 1);
             expectBoundedAndServing(daemon);
             AgentHello hello;
             hello.session = SessionKind::aqua;
             auto alice = daemon.agent(hello, 1001);
             EXPECT_TRUE(daemon.waitForLog("Trigger login → atLogin"));
         }},
        {"one user in a session sends 2,000 hellos on one connection",
         [&](DaemonHarness& daemon) {
             test::RequestingClients flood(daemon.socketPath(), 1001, 1, framed(2000, helloRequest()));
             ASSERT_TRUE(waitUntil([&] { return flood.done(); }));
             ASSERT_TRUE(waitUntil([&] { return accounting(daemon).dispatched >= 200; })) << daemon.accountingLine();
             expectBoundedAndServing(daemon);
             EXPECT_EQ(daemon.countLog("Agent connected: aqua uid=1001"), 1u) << "said once while it stays";
             EXPECT_EQ(daemon.countLog("Trigger login → atLogin"), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon;
        daemon.writePreferences("com.copperfen.Tallowick.plist", hostileCasesDocument());
        daemon.start();
        ASSERT_TRUE(daemon.waitForLog("Configuration loaded (startup): 1 dialogs, 201 workflows"));
        c.attack(daemon);
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// 70 made-up uids without a session (one person can hold thousands:
// subordinate uid ranges) each open 64 connections, more than the places
// all such users share; a user in a session keeps her own places whatever
// they hold: she connects, pings and registers her agent, and fresh uids
// that come after take none of hers. A storm of 3,500 more attempts
// leaves a few log lines about it, not one per attempt.
TEST(UnfairClientsEndToEnd, ASessionUsersPlacesAreHersWhenEveryOtherPlaceIsTaken)
{
    REQUIRE_HARNESS();
    // The daemon inherits the descriptor limit, as its unit sets it.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(65536, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 8192)
        GTEST_SKIP() << "needs 8,192 descriptors, the hard limit is " << limit.rlim_max;
    const PeerLimits limits;
    DaemonHarness daemon;
    daemon.start();
    const auto started = std::chrono::steady_clock::now();

    constexpr unsigned firstUID = 200000;
    constexpr std::size_t users = 70;
    std::vector<std::unique_ptr<test::IdleConnections>> crowds;
    for (std::size_t i = 0; i < users; ++i)
        crowds.push_back(std::make_unique<test::IdleConnections>(daemon.socketPath(), firstUID + i, 64));
    // Every attempt past the places ends one connection: the newcomer's,
    // or one of a user holding more. Once all are in, every place is taken.
    ASSERT_TRUE(waitUntil([&] { return droppedOverall(crowds) == users * 64 - limits.sessionlessPlaces; },
                          std::chrono::seconds(120)))
        << droppedOverall(crowds);

    test::IdleConnections alice(daemon.socketPath(), 1001, static_cast<int>(limits.reservedPerSessionUser));
    const DaemonResponse pong = daemon.request(DaemonRequest::Ping{}, 1001);
    EXPECT_TRUE(pong.as<DaemonResponse::Pong>()) << XPCCodec::encode(pong);
    AgentHello hello;
    hello.session = SessionKind::aqua;
    auto agent = daemon.agent(hello, 1001);
    EXPECT_TRUE(daemon.waitForLog("Agent connected: aqua uid=1001"));

    // The storm: every user of the crowd tries 50 more times, and three
    // fresh ones come.
    for (std::size_t i = 0; i < users + 3; ++i)
        crowds.push_back(std::make_unique<test::IdleConnections>(daemon.socketPath(), firstUID + i, i < users ? 50 : 2));
    ASSERT_TRUE(waitUntil([&] { return droppedOverall(crowds) == users * 114 + 6 - limits.sessionlessPlaces; },
                          std::chrono::seconds(120)))
        << droppedOverall(crowds);
    EXPECT_EQ(alice.dropped(), 0u) << "none of hers was taken";
    EXPECT_TRUE(daemon.request(DaemonRequest::Ping{}, 1001).as<DaemonResponse::Pong>());

    // Ten lines at once, then one a minute.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    const std::size_t lines = daemon.countLog("Refusing connections: ") + daemon.countLog(", to make room for uid ");
    EXPECT_LE(lines, 10u + 1u + static_cast<std::size_t>(minutes.count())) << lines;
    EXPECT_GT(lines, 0u);
    const std::optional<test::Accounting> held = test::Accounting::parse(daemon.accountingLine());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->sessionless.places, limits.sessionlessPlaces);
    EXPECT_EQ(held->sessionUsers.places, limits.reservedPerSessionUser);
    EXPECT_EQ(held->agents.places, 1u);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
