// The real daemon (Support/DaemonHarness.hpp) against clients that do not
// play fair: one that never reads its replies, and a crowd of made-up uids
// that fills every shared place. Clients of other users are real: they
// switch uid before they connect, so the daemon sees them as the kernel does.

#include "DaemonEndToEndSupport.hpp"

#include "tallowickd/PeerLimits.hpp"

#include "Support/AccountingWatch.hpp"
#include "Support/AnsweringAgent.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/HostileCase.hpp"
#include "Support/Polling.hpp"
#include "Support/RawConnection.hpp"
#include "Support/TimedExchanges.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/UUID.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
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

// A sample of the daemon's accounting, checked: what it charges within its
// bounds, and the heap above rest that no charge covers within the slack.
test::Accounting accounting(DaemonHarness& daemon)
{
    const std::string line = daemon.accountingLine();
    const std::optional<test::Accounting> read = test::Accounting::parse(line);
    EXPECT_TRUE(read) << "no accounting: " << line;
    if (read)
        for (const std::string& fault : read->faults())
            ADD_FAILURE() << fault << " (" << line << ")";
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
             EXPECT_GE(daemon.countLog("Agent connected: aqua uid=1001"), 1u);
             EXPECT_LE(daemon.countLog("Agent connected: aqua uid=1001"), 15u) << "within its user's rate of lines";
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
    const test::Accounting held = accounting(daemon);
    EXPECT_EQ(held.sessionless.places, limits.sessionlessPlaces);
    EXPECT_EQ(held.sessionUsers.places, limits.reservedPerSessionUser);
    EXPECT_EQ(held.agents.places, 1u);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace

// MARK: - The measured cases

// What a local user could make the daemon hold or wait on, each case to the
// sound behaviour, each on a daemon of its own: throughout, root and another
// user in a session are answered and every sample of the accounting stays
// within its bounds (what is charged, and the heap above rest that no
// charge covers); once the attacker has gone, the queue is emptied and
// every place and charge comes back. Full sizes, timed: the benchmark
// bench_daemon_hostile_user.
namespace measured {

using namespace std::chrono_literals;
using test::AccountingWatch;
using test::Pinger;
using test::RawConnection;

// A reply that a busy two-core machine running the sanitizers gives within
// a second or two; past this it is not coming.
constexpr auto answerLimit = 20s;
constexpr auto sendLimit = 60s;
constexpr std::size_t mebibyte = 1024 * 1024;

struct Stage {
    DaemonHarness& daemon;
    std::string socket;
};

struct MeasuredCase {
    std::string name;
    // Another user in a session, who is answered throughout.
    unsigned watched = test::otherRemoteUID;
    std::function<void(Stage&)> attack;
    // The most the daemon's resident memory may grow above rest, in MiB,
    // where the case says (a bound that the heap's own figure, where the
    // daemon reports it, holds more closely).
    std::optional<double> mostAboveRestMiB = std::nullopt;
    // The most heap that no charge covered, in MiB, where the case says:
    // the closer bound where the sanitizers' allocator keeps what was freed
    // resident, and resident memory says little.
    std::optional<double> mostUncoveredMiB = std::nullopt;
};

// Named in test lists by its name alone (the default prints its bytes).
void PrintTo(const MeasuredCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string pingPayload()
{
    return XPCCodec::encode(DaemonRequest(DaemonRequest::Ping{}));
}

// One request on a new connection of `uid`, answered within the limit with
// a reply of `kind`.
::testing::AssertionResult answeredAs(unsigned uid, const Stage& run, const std::string& payload, const std::string& kind)
{
    const test::Exchange reply = test::exchangeAs(uid, run.socket, payload, answerLimit);
    if (reply.says(kind))
        return ::testing::AssertionSuccess() << reply.milliseconds << " ms";
    return ::testing::AssertionFailure() << "uid " << uid << " got no " << kind << " in " << reply.milliseconds
                                         << " ms: " << reply.reply.substr(0, 300);
}

// The console user's agent says hello and is taken, and she is answered.
void expectConsoleUserServed(const Stage& run, const std::string& when)
{
    SCOPED_TRACE(when);
    ASSERT_TRUE(answeredAs(test::consoleUID, run, pingPayload(), "pong"));
    ASSERT_TRUE(answeredAs(test::consoleUID, run, helloRequest(), "helloAck"));
}

// A refusal that says why: the size or count and the bound it passed (so
// it names numbers), never calling valid JSON invalid nor failing inside.
::testing::AssertionResult clearRefusal(const DaemonResponse::Error& error)
{
    static const std::regex number(R"(\d)");
    if (error.message.find("Invalid JSON") != std::string::npos || error.message == "internal error" ||
        !std::regex_search(error.message, number))
        return ::testing::AssertionFailure() << "not a refusal naming the bound: " << error.code << " "
                                             << error.message;
    return ::testing::AssertionSuccess();
}

// Counts what `replies` say: queued runs and clear refusals; anything else
// fails the test.
struct ShowOutcomes {
    int queued = 0;
    int refused = 0;
};
void countShowReply(const std::optional<DaemonResponse>& reply, ShowOutcomes& outcomes)
{
    ASSERT_TRUE(reply) << "no reply within " << answerLimit.count() << " s";
    if (reply->as<DaemonResponse::Queued>()) {
        ++outcomes.queued;
        return;
    }
    const auto* error = reply->as<DaemonResponse::Error>();
    ASSERT_TRUE(error) << XPCCodec::encode(*reply).substr(0, 300);
    EXPECT_TRUE(clearRefusal(*error));
    ++outcomes.refused;
}

// The first reply on each connection that has one, read as it comes.
struct Replies {
    std::vector<std::optional<DaemonResponse>> first;
    int count() const
    {
        return static_cast<int>(std::count_if(first.begin(), first.end(), [](const auto& r) { return r.has_value(); }));
    }
    // Connections the daemon ended without a reply.
    int unanswered(const std::vector<RawConnection>& connections) const
    {
        int count = 0;
        for (std::size_t i = 0; i < connections.size(); ++i)
            count += connections[i].ended() && !(i < first.size() && first[i]);
        return count;
    }
    void read(std::vector<RawConnection>& connections)
    {
        first.resize(connections.size());
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (!first[i])
                if (std::optional<Frame> frame = connections[i].readFrame(0ms))
                    first[i] = XPCCodec::decode<DaemonResponse>(frame->payload);
    }
};

// The agent of the console user on a raw connection, its hello acknowledged.
RawConnection consoleAgent(const Stage& run)
{
    std::optional<RawConnection> agent = test::agentConnection(run.socket, test::consoleUID, answerLimit);
    if (!agent)
        throw std::runtime_error("the console user's agent was not taken");
    return std::move(*agent);
}

std::function<void(const Frame&)> politeAgent(RawConnection& connection)
{
    return [&connection](const Frame& request) { test::answerPolitely(connection, request); };
}

RawConnection connectAs(const Stage& run, unsigned uid)
{
    return std::move(test::openConnections(run.socket, uid, 1).front());
}

// `tallowick show` of a form with one text area (its ID "notes"), run as
// `uid` and waiting for the answer, its errors with its output.
test::BackgroundProcess showNotesForm(const Stage& run, unsigned uid)
{
    const std::filesystem::path dialog = run.daemon.userHome(test::consoleUID) / "answer.json";
    std::ofstream(dialog) << R"({"ID":"answer","Title":"Tell us","Fields":[{"ID":"notes","Type":"textarea",)"
                             R"("Label":"Notes","Report":true}],"Buttons":[{"ID":"ok","Label":"OK","Role":"primary"}]})";
    std::vector<std::string> command{"-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/setpriv"};
    for (std::string& part : run.daemon.cliArguments({"show", "--config", dialog.string()}, uid))
        command.push_back(std::move(part));
    return test::BackgroundProcess("/bin/sh", command);
}

// What the tool printed until it ended, and its exit status; none when it
// did not end.
std::optional<int> toolsEnd(test::BackgroundProcess& tool, std::string& output)
{
    while (std::optional<std::string> line = tool.readLine(answerLimit))
        output += *line + "\n";
    return tool.waitFor(answerLimit);
}

// An agent's answer to `present`, framed as the reply to that request: the
// dialog dismissed, or with `fields` its button "ok" pressed with them.
std::string answerFrame(const Frame& present, const std::map<std::string, std::string>& fields)
{
    const auto request = XPCCodec::decode<AgentRequest>(present.payload);
    RunResult result;
    if (const auto* shown = request.as<AgentRequest::Present>()) {
        result.runID = shown->request.run.id;
        result.dialogID = shown->request.run.dialog.id;
    }
    if (!fields.empty()) {
        result.outcome = RunOutcome::button;
        result.button = "ok";
    }
    for (const auto& [id, value] : fields)
        result.fields[id] = value;
    return encodeFrame(FrameKind::reply, present.id, XPCCodec::encode(AgentResponse(AgentResponse::Result{result})));
}

// Reads the daemon's questions to an agent until it presents a run, the
// others answered politely: that request, or none within the limit.
std::optional<Frame> awaitPresent(RawConnection& agent)
{
    const auto deadline = std::chrono::steady_clock::now() + answerLimit;
    while (std::chrono::steady_clock::now() < deadline && !agent.ended()) {
        std::optional<Frame> frame = agent.readFrame(answerLimit);
        if (!frame || frame->kind != FrameKind::request)
            continue;
        if (frame->payload.find(R"("present")") != std::string::npos)
            return frame;
        test::answerPolitely(agent, *frame);
    }
    return std::nullopt;
}

const std::vector<MeasuredCase>& measuredCases()
{
    static const std::vector<MeasuredCase> all = {
        // A user with a session who is not the console user sends one
        // complete 16 MiB request on each of 4 connections at once: what
        // they hold is no more than a user's share, so the console user's
        // ping and her agent's hello are answered while they wait and after
        // the attacker has closed them.
        {"OneUserPinsTheSessionPool", test::consoleUID,
         [](Stage& run) {
             const std::string frame = encodeFrame(FrameKind::request, 1, test::paddedStatus(maxFramePayload));
             {
                 test::UsersHolding carol(run.socket, test::remoteUID, 1, 4, {}, frame);
                 // Sent whole, or turned away.
                 ASSERT_TRUE(waitUntil([&] { return carol.counts().sentWhole + carol.counts().dropped == 4; },
                                       90s))
                     << carol.counts().sentWhole << " sent whole, " << carol.counts().dropped << " dropped";
                 expectConsoleUserServed(run, "while the attacker holds its requests");
             }
             if (!::testing::Test::HasFatalFailure())
                 expectConsoleUserServed(run, "once the attacker has closed its connections");
         }},
        // The console user's one-off dialog repeats a variable of 100 kB a
        // thousand times: expanded whole it would take 100 MB as root. It is
        // refused, naming the sizes, or held to a bound.
        {"ATemplateThatExpandsWithoutBound", test::otherRemoteUID,
         [](Stage& run) {
             std::string message;
             for (int i = 0; i < 1000; ++i)
                 message += "{{env.A}} ";
             RawConnection alice = connectAs(run, test::consoleUID);
             const std::uint64_t id = alice.sendRequest(
                 test::showPayload(0, false, {{"TALLOWICK_VAR_A", std::string(100000, 'a')}}, message), sendLimit);
             ShowOutcomes outcomes;
             countShowReply(alice.response(id, answerLimit), outcomes);
         },
         128},
        // Sixteen one-off dialogs of 8 MiB each, not waited for (thirty in
        // the benchmark): each queued run is charged at its real size, so
        // the console user's runs are bounded, and those past the bound are
        // refused, saying so.
        {"LargeShowsNotWaitedFor", test::otherRemoteUID,
         [](Stage& run) {
             const std::string payload = test::showPayload(8 * mebibyte, false);
             ShowOutcomes outcomes;
             for (int i = 0; i < 16; ++i) {
                 RawConnection alice = connectAs(run, test::consoleUID);
                 const std::uint64_t id = alice.sendRequest(payload, sendLimit);
                 countShowReply(alice.response(id, answerLimit), outcomes);
                 if (::testing::Test::HasFatalFailure())
                     return;
             }
             EXPECT_GT(outcomes.queued, 0) << "a dialog of 8 MiB fits a user's share";
             EXPECT_GT(outcomes.refused, 0) << "128 MiB of queued runs is beyond what users in a session may hold";
             const std::optional<test::Accounting> held = test::Accounting::parse(run.daemon.accountingLine());
             ASSERT_TRUE(held);
             EXPECT_GE(held->bytes, static_cast<std::size_t>(outcomes.queued) * 8 * mebibyte)
                 << outcomes.queued << " runs of 8 MiB queued, charged at their size";
         }},
        // Sixteen waiting one-off dialogs of 6 MiB (thirty in the benchmark),
        // each on a connection of its own: what each leaves in the queue is
        // charged at its real size while it waits for a person.
        {"LargeShowsWaitingForAnAnswer", test::otherRemoteUID,
         [](Stage& run) {
             constexpr int shows = 16;
             std::vector<RawConnection> connections = test::openConnections(run.socket, test::consoleUID, shows);
             const std::vector<std::string> frames(shows,
                                                   encodeFrame(FrameKind::request, 1, test::showPayload(6 * mebibyte, true)));
             const int sent = test::sendEach(connections, frames, sendLimit);
             // Taken: queued, or refused. (A connection the daemon ended
             // without a word is counted, so as not to wait for it.)
             Replies replies;
             std::optional<test::QueueCounts> counts;
             ASSERT_TRUE(waitUntil(
                 [&] {
                     replies.read(connections);
                     counts = test::queueCounts(run.daemon, answerLimit);
                     return counts && counts->queued + replies.count() + replies.unanswered(connections) == shows;
                 },
                 90s))
                 << sent << " of " << shows << " sent whole; " << (counts ? counts->queued : -1) << " queued, " << replies.count()
                 << " answered, " << replies.unanswered(connections) << " ended unanswered";
             EXPECT_EQ(replies.unanswered(connections), 0) << "dialogs neither queued nor refused";
             ShowOutcomes outcomes;
             for (const std::optional<DaemonResponse>& reply : replies.first)
                 if (reply)
                     countShowReply(reply, outcomes);
             const std::optional<test::Accounting> held = test::Accounting::parse(run.daemon.accountingLine());
             ASSERT_TRUE(held);
             EXPECT_GE(held->bytes, static_cast<std::size_t>(counts->queued) * 6 * mebibyte)
                 << counts->queued << " waiting runs of 6 MiB, charged at their size";
             // And nothing more of them is held: no copy of a dialog waits
             // with its caller, charged to nobody.
             ASSERT_TRUE(held->uncovered);
             EXPECT_LT(*held->uncovered, 6 * mebibyte) << counts->queued << " waiting runs of 6 MiB";
         }},
        // 960 small waiting dialogs on 63 connections, which the console
        // user then closes: the connections' places and charges come back
        // at once (only what the runs themselves hold stays, until they are
        // presented), and the other users in a session are answered.
        {"NineHundredSixtySmallWaitingShowsThenHangingUp", test::otherRemoteUID,
         [](Stage& run) {
             std::vector<RawConnection> connections = test::openConnections(run.socket, test::consoleUID, 63);
             const std::string payload = test::showPayload(64, true);
             std::vector<std::string> frames(63);
             for (int i = 0; i < 960; ++i)
                 appendFrame(frames[static_cast<std::size_t>(i % 63)], FrameKind::request,
                             static_cast<std::uint64_t>(i / 63 + 1), payload);
             test::sendEach(connections, frames, sendLimit);
             // Taken: queued, or refused (the refusals read as they come).
             int refused = 0;
             std::optional<test::QueueCounts> counts;
             ASSERT_TRUE(waitUntil(
                 [&] {
                     for (RawConnection& connection : connections)
                         while (std::optional<Frame> frame = connection.readFrame(0ms)) {
                             const auto reply = XPCCodec::decode<DaemonResponse>(frame->payload);
                             const auto* error = reply.as<DaemonResponse::Error>();
                             EXPECT_TRUE(error && clearRefusal(*error)) << frame->payload.substr(0, 300);
                             ++refused;
                         }
                     counts = test::queueCounts(run.daemon, answerLimit);
                     return counts && counts->queued + refused == 960;
                 },
                 90s))
                 << (counts ? counts->queued : -1) << " queued, " << refused << " refused";
             connections.clear();
             std::string last;
             EXPECT_TRUE(test::waitForRest(run.daemon, std::numeric_limits<std::size_t>::max(), 60s, &last))
                 << "places held or connections waiting after they all closed: " << last;
             EXPECT_TRUE(answeredAs(test::remoteUID, run, pingPayload(), "pong"));
             EXPECT_TRUE(answeredAs(test::remoteUID, run, helloRequest(), "helloAck"));
             // One line per queued dialog would let a user fill the log.
             EXPECT_LE(run.daemon.countLog("Queued CLI dialog"), 100u);
         }},
        // An agent's one log request of 4 MiB: answered, taken or refused at
        // once, and the agent's next request is not held behind it.
        {"AnAgentsLogRequestOf4MiB", test::otherRemoteUID,
         [](Stage& run) {
             RawConnection agent = consoleAgent(run);
             const std::uint64_t log = agent.sendRequest(test::logRequest(4 * mebibyte), sendLimit);
             const std::uint64_t ping = agent.sendRequest(DaemonRequest(DaemonRequest::Ping{}), sendLimit);
             const std::optional<DaemonResponse> logged = agent.response(log, answerLimit, politeAgent(agent));
             ASSERT_TRUE(logged) << "the log request was not answered";
             if (const auto* error = logged->as<DaemonResponse::Error>())
                 EXPECT_EQ(error->code, 30) << error->message;
             else
                 EXPECT_TRUE(logged->as<DaemonResponse::Ok>()) << XPCCodec::encode(*logged).substr(0, 300);
             const std::optional<DaemonResponse> pong = agent.response(ping, answerLimit, politeAgent(agent));
             ASSERT_TRUE(pong && pong->as<DaemonResponse::Pong>()) << "the agent's ping after it";
         }},
        // An agent relays 64 lines of 1 MiB dated 2001: what it relays is
        // bounded in size and rate, dated by the daemon, and cannot push the
        // daemon's own lines out of its log.
        {"RelayedLogLinesOf1MiBDatedLongAgo", test::otherRemoteUID,
         [](Stage& run) {
             RawConnection agent = consoleAgent(run);
             // Dated 2001-01-01T00:16:40Z.
             for (const std::optional<DaemonResponse>& logged :
                  test::relay(agent, 64, test::logRequest(mebibyte, Date{1000}), answerLimit))
                 ASSERT_TRUE(logged) << "a log request was not answered";
             ASSERT_TRUE(answeredAs(0, run, pingPayload(), "pong"));
             const test::LogFiles files = test::readLogFiles(run.daemon);
             EXPECT_TRUE(files.startLine) << "the daemon's start-up line is gone from its log";
             EXPECT_TRUE(files.misdated.empty()) << "lines of the log carry the agent's date: "
                                                 << ::testing::PrintToString(files.misdated);
             EXPECT_LE(files.bytes, 8 * mebibyte) << "64 MiB relayed; the log files hold " << files.bytes << " bytes";
         }},
        // A person answers a waiting dialog while its user's share is spent
        // (the user's own unfinished frames hold it): the answer is not
        // lost. It reaches the tool, or the tool's error names the run,
        // whose result `tallowick result` then gives.
        {"AnAnswerThatDoesNotFitIsKept", test::otherRemoteUID,
         [](Stage& run) {
             const std::string notes = "the person's answer " + std::string(mebibyte, 'n');
             // The person answers once her share is spent, and whenever
             // this case ends.
             auto answerNow = std::make_shared<std::atomic<bool>>(false);
             test::AnsweringAgent person(run.socket, test::consoleUID, [answerNow, notes](const PresentRequest& present) {
                 while (!*answerNow)
                     std::this_thread::sleep_for(10ms);
                 RunResult result;
                 result.runID = present.run.id;
                 result.dialogID = present.run.dialog.id;
                 result.outcome = RunOutcome::button;
                 result.button = "ok";
                 result.fields["notes"] = notes;
                 return std::optional<RunResult>(result);
             });
             struct Release {
                 std::shared_ptr<std::atomic<bool>> flag;
                 ~Release() { *flag = true; }
             } release{answerNow};
             ASSERT_TRUE(person.waitUntilAcknowledged(answerLimit)) << person.trouble();
             test::BackgroundProcess tool = showNotesForm(run, test::consoleUID);
             ASSERT_TRUE(waitUntil([&] { return person.presented() == 1; }, answerLimit));
             const std::string runID = person.presentedRunIDs().front();
             {
                 // Her share spent: unfinished frames of hers, as many as the
                 // daemon takes.
                 test::UsersHolding frames(run.socket, test::consoleUID, 1, 4, {}, test::unfinishedFrame(15 * mebibyte));
                 ASSERT_TRUE(waitUntil(
                     [&] {
                         const test::UsersHolding::Counts counts = frames.counts();
                         const std::optional<test::Accounting> held =
                             test::Accounting::parse(run.daemon.accountingLine());
                         return counts.sentWhole + counts.dropped == 4 || (held && held->sessionUsers.waiting > 0);
                     },
                     std::chrono::seconds(60)));
                 *answerNow = true;
                 std::string output;
                 const std::optional<int> status = toolsEnd(tool, output);
                 ASSERT_TRUE(status) << "the tool did not end: " << output.substr(0, 300);
                 if (*status == 0) {
                     EXPECT_NE(output.find("the person's answer"), std::string::npos) << output.substr(0, 300);
                     return;
                 }
                 ASSERT_NE(output.find(runID), std::string::npos)
                     << "the tool's error does not name run " << runID << ": " << output.substr(0, 300);
             }
             const test::ChildResult kept = run.daemon.cli({"result", runID}, test::consoleUID);
             EXPECT_EQ(kept.status, 0) << kept.err;
             EXPECT_NE(kept.out.find("the person's answer"), std::string::npos) << kept.out.substr(0, 300) << kept.err;
         }},
        // The console user's own agent leaves a dialog of root's on its
        // screen unanswered and, while the daemon waits for that answer,
        // floods its connection with empty requests (13-byte frames),
        // reading none of their replies. Each is taken (or answered busy)
        // and counts as a request under way, bounded in number, so the
        // rest of the flood waits in the agent's socket; once the agent
        // reads again every request is answered, and its answer reaches
        // root's run.
        {"AnAgentFloodsEmptyRequestsWhileItsAnswerIsOwed", test::otherRemoteUID,
         [](Stage& run) {
             RawConnection agent = consoleAgent(run);
             const test::Exchange queued = test::exchangeAs(0, run.socket, test::showPayload(64, false), answerLimit);
             ASSERT_TRUE(queued.says("queued")) << queued.reply.substr(0, 300);
             const std::string runID =
                 XPCCodec::decode<DaemonResponse>(queued.reply).as<DaemonResponse::Queued>()->runID;
             const std::optional<Frame> present = awaitPresent(agent);
             ASSERT_TRUE(present) << "root's dialog was not presented";

             // Two hundred thousand empty requests (2.6 MB), far more than
             // the daemon reads while their replies go unread.
             constexpr std::uint64_t firstID = 1000;
             constexpr std::size_t empties = 200000;
             const std::size_t frameBytes = encodeFrame(FrameKind::request, firstID, "").size();
             std::string flood;
             flood.reserve(empties * frameBytes);
             for (std::uint64_t id = firstID; id < firstID + empties; ++id)
                 appendFrame(flood, FrameKind::request, id, "");
             const std::size_t sent = agent.send(flood, 3s);
             EXPECT_LT(sent, flood.size()) << "the daemon read on without bound";
             const std::optional<test::Accounting> during = test::Accounting::parse(run.daemon.accountingLine());
             ASSERT_TRUE(during);
             EXPECT_LE(during->agents.bytes, 4 * mebibyte) << "what the agent's requests hold while its answer is owed";

             // The frame it was sending, whole, then its answer; every reply
             // read as it comes.
             const std::size_t whole = (sent + frameBytes - 1) / frameBytes;
             const std::string rest = flood.substr(sent, whole * frameBytes - sent) + answerFrame(*present, {});
             std::size_t restSent = 0;
             std::size_t answered = 0;
             ASSERT_TRUE(waitUntil(
                 [&] {
                     if (restSent < rest.size())
                         restSent += agent.send(std::string_view(rest).substr(restSent), 0ms);
                     while (std::optional<Frame> frame = agent.readFrame(0ms)) {
                         if (frame->kind == FrameKind::request)
                             test::answerPolitely(agent, *frame);
                         else if (frame->id >= firstID)
                             ++answered;
                     }
                     return agent.ended() || (restSent == rest.size() && answered == whole);
                 },
                 120s))
                 << answered << " of " << whole << " requests answered";
             ASSERT_FALSE(agent.ended()) << answered << " of " << whole << " requests answered before the end";
             // The run ends once its answer is in.
             test::Exchange result;
             EXPECT_TRUE(waitUntil(
                 [&] {
                     result = test::exchangeAs(0, run.socket,
                                               XPCCodec::encode(DaemonRequest(DaemonRequest::Result{runID})), answerLimit);
                     return !result.says("queued");
                 },
                 answerLimit));
             EXPECT_TRUE(result.says("result") && result.reply.find(R"("dismissed")") != std::string::npos)
                 << "the agent's answer did not reach root's run: " << result.reply.substr(0, 300);
         }},
        // The console user's agent answers root's dialog, which has no
        // fields, with a frame of 16 MiB: longer than any answer to it, it
        // is refused at its header and never read (the presentation fails,
        // saying so, and is tried again), and the agent's connection goes
        // on.
        {"AnAnswerLongerThanItsDialogCouldNeed", test::otherRemoteUID,
         [](Stage& run) {
             RawConnection agent = consoleAgent(run);
             const test::Exchange queued = test::exchangeAs(0, run.socket, test::showPayload(64, false), answerLimit);
             ASSERT_TRUE(queued.says("queued")) << queued.reply.substr(0, 300);
             const std::optional<Frame> present = awaitPresent(agent);
             ASSERT_TRUE(present) << "root's dialog was not presented";
             const std::string frame = encodeFrame(FrameKind::reply, present->id, std::string(maxFramePayload, 'x'));
             ASSERT_EQ(agent.send(frame, sendLimit), frame.size()) << "the daemon stopped reading the answer";
             ASSERT_TRUE(run.daemon.waitForLog("answer refused unread: a reply of " + std::to_string(maxFramePayload) +
                                               " bytes"))
                 << test::lastLogLines(run.daemon, 20);
             EXPECT_EQ(run.daemon.countLog("invalid agent reply"), 0u);
             const std::uint64_t ping = agent.sendRequest(DaemonRequest(DaemonRequest::Ping{}), sendLimit);
             const std::optional<DaemonResponse> pong = agent.response(ping, answerLimit, politeAgent(agent));
             EXPECT_TRUE(pong && pong->as<DaemonResponse::Pong>()) << "the agent's connection did not go on";
         },
         // Read, its frame alone would take 16 MiB of heap.
         std::nullopt, 1},
        // The console user's four agents say hello naming 64 runs of
        // 200 kB each (13 MB a hello), which no run identifier is: each is
        // refused, saying so, and nothing of it stays. Then four hellos
        // that name 64 runs of the daemon's form that it does not know:
        // each is taken, every run dismissed, and what the links keep is
        // charged to her among the agents, so the heap above rest that no
        // charge covers stays small. Once they have gone, nothing is
        // charged and the heap is back at rest.
        {"HellosNamingLongRuns", test::otherRemoteUID,
         [](Stage& run) {
             constexpr int agents = 4;
             AgentHello greeting;
             greeting.session = SessionKind::aqua;
             greeting.presentedRuns.assign(AgentHello::maxPresentedRuns, std::string(200 * 1000, 'R'));
             const std::string longRuns = XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{greeting}));
             {
                 std::vector<RawConnection> connections = test::openConnections(run.socket, test::consoleUID, agents);
                 for (RawConnection& connection : connections) {
                     const std::uint64_t id = connection.sendRequest(longRuns, sendLimit);
                     const std::optional<DaemonResponse> reply =
                         connection.response(id, answerLimit, politeAgent(connection));
                     ASSERT_TRUE(reply) << "a hello of " << longRuns.size() << " bytes was not answered";
                     // Refused as it is read, or for what reading it takes.
                     const auto* refused = reply->as<DaemonResponse::Error>();
                     ASSERT_TRUE(refused) << XPCCodec::encode(*reply).substr(0, 300);
                     EXPECT_TRUE(refused->message.find("Not a run identifier") != std::string::npos ||
                                 refused->message.starts_with("Request too large"))
                         << refused->message.substr(0, 300);
                 }
             }
             std::vector<RawConnection> registered;
             for (int i = 0; i < agents; ++i) {
                 std::vector<std::string> unknown;
                 for (std::size_t r = 0; r < AgentHello::maxPresentedRuns; ++r)
                     unknown.push_back(randomUUID());
                 std::optional<RawConnection> agent =
                     test::agentConnection(run.socket, test::consoleUID, answerLimit, std::move(unknown));
                 ASSERT_TRUE(agent) << "a hello naming runs of the daemon's form was not taken";
                 registered.push_back(std::move(*agent));
             }
             // The daemon knows none of the runs they name: it has them
             // dismissed, and they answer.
             for (RawConnection& agent : registered)
                 while (std::optional<Frame> frame = agent.readFrame(0ms))
                     test::answerPolitely(agent, *frame);
             const std::optional<test::Accounting> held = test::Accounting::parse(run.daemon.accountingLine());
             ASSERT_TRUE(held);
             EXPECT_EQ(held->agents.places, static_cast<std::size_t>(agents));
             EXPECT_GE(held->agents.bytes, static_cast<std::size_t>(agents) * 4096) << "what the links keep is charged";
             if (held->uncovered)
                 EXPECT_LT(*held->uncovered, 4 * mebibyte) << "heap above rest that no charge covers";
             registered.clear();
             std::string last;
             const std::optional<test::Accounting> rest = test::waitForRest(run.daemon, 0, 60s, &last);
             ASSERT_TRUE(rest) << "still charged once the agents had gone: " << last;
             if (rest->uncovered)
                 EXPECT_LT(*rest->uncovered, mebibyte) << "the heap is not back at rest";
             std::printf("[ figures  ] registered: agents charged %zu bytes, heap uncovered %s; once gone: "
                         "charged %zu, uncovered %s\n",
                         held->agents.bytes, held->uncovered ? std::to_string(*held->uncovered).c_str() : "-",
                         rest->bytes, rest->uncovered ? std::to_string(*rest->uncovered).c_str() : "-");
         }},
        // Two other users' agents hold the agents' pool: frames announcing
        // 16 MiB and 7.8 MiB that never end, and complete log frames of 16
        // MiB behind them. The console user's agent answers a form with 50
        // KiB, right behind a log line of 100 KiB of its own and one of 4
        // MiB: the first is taken within what its user keeps among the
        // agents; the second, which the full pool has no room for, does not
        // hold the answer up (it is answered busy at once, and read past);
        // the answer is read in the room set apart for it when the form was
        // shown, and root's `tallowick show` prints it.
        {"OtherAgentsHoldTheAgentsPoolWhileAPersonAnswers", test::consoleUID,
         [](Stage& run) {
             const std::string hello = encodeFrame(FrameKind::request, 1, helloRequest());
             constexpr std::size_t stalled = 7 * mebibyte + 800 * 1024;
             // Carol's and dave's: two users from remoteUID, four agents each.
             test::UsersHolding large(run.socket, test::remoteUID, 2, 1, hello, test::unfinishedFrame(mebibyte));
             test::UsersHolding smaller(run.socket, test::remoteUID, 2, 1, hello,
                                        test::unfinishedFrame(mebibyte, stalled));
             ASSERT_TRUE(waitUntil([&] {
                 const std::optional<test::Accounting> held = test::Accounting::parse(run.daemon.accountingLine());
                 return held && held->agents.bytes >= 2 * (16 + 7) * mebibyte;
             }, 90s)) << run.daemon.accountingLine();
             test::UsersHolding logs(run.socket, test::remoteUID, 2, 2, hello,
                                     encodeFrame(FrameKind::request, 2,
                                                 XPCCodec::encode(test::logRequest(maxFramePayload - 1024))));
             ASSERT_TRUE(waitUntil([&] { return logs.settled(); }, 90s));
             ASSERT_EQ(large.counts().acknowledged + smaller.counts().acknowledged + logs.counts().acknowledged, 8);

             RawConnection alice = consoleAgent(run);
             test::BackgroundProcess tool = showNotesForm(run, 0);
             const std::optional<Frame> present = awaitPresent(alice);
             if (!present) {
                 std::string output;
                 const std::optional<int> status = toolsEnd(tool, output);
                 FAIL() << "root's form was not presented; the tool: " << status.value_or(-1) << " "
                        << output.substr(0, 300);
             }
             const std::string notes = "the person's answer " + std::string(50 * 1024, 'n');
             std::string frames = encodeFrame(FrameKind::request, 1000, XPCCodec::encode(test::logRequest(100 * 1024)));
             frames += encodeFrame(FrameKind::request, 1001, XPCCodec::encode(test::logRequest(4 * mebibyte)));
             frames += answerFrame(*present, {{"notes", notes}});
             std::size_t sent = 0;
             std::string output;
             std::optional<int> status;
             std::optional<DaemonResponse> largeLine;
             // The agent sends as the daemon reads, and answers its questions.
             std::thread person([&] {
                 const auto deadline = std::chrono::steady_clock::now() + answerLimit;
                 while (sent < frames.size() && !alice.ended() && std::chrono::steady_clock::now() < deadline) {
                     sent += alice.send(std::string_view(frames).substr(sent), 10ms);
                     while (std::optional<Frame> frame = alice.readFrame(0ms))
                         if (frame->kind == FrameKind::request)
                             test::answerPolitely(alice, *frame);
                         else if (frame->id == 1001)
                             largeLine = XPCCodec::decode<DaemonResponse>(frame->payload);
                 }
             });
             status = toolsEnd(tool, output);
             person.join();
             ASSERT_TRUE(status) << "root's tool did not end: " << output.substr(0, 300);
             EXPECT_EQ(*status, 0) << output.substr(0, 300);
             EXPECT_NE(output.find(notes), std::string::npos) << "the answer is not printed: " << output.substr(0, 300);
             if (!largeLine)
                 largeLine = alice.response(1001, answerLimit, politeAgent(alice));
             ASSERT_TRUE(largeLine) << "the line of 4 MiB was not answered";
             const auto* busy = largeLine->as<DaemonResponse::Error>();
             EXPECT_TRUE(busy && busy->code == 1 && busy->message.starts_with("Busy: "))
                 << XPCCodec::encode(*largeLine).substr(0, 300);
         }},
    };
    return all;
}

class MeasuredCases : public ::testing::TestWithParam<MeasuredCase> {};

std::string figuresText(const Pinger::Figures& figures)
{
    char text[160];
    std::snprintf(text, sizeof text, "%d answered, median %.1f ms, slowest %.1f ms, %d unanswered, %d refused",
                  figures.answered, figures.medianMilliseconds, figures.slowestMilliseconds, figures.unanswered,
                  figures.refused);
    return text;
}

TEST_P(MeasuredCases, RootAndTheOtherUsersAreServedAndEverythingComesBack)
{
    REQUIRE_HARNESS();
    const MeasuredCase& c = GetParam();
    DaemonHarness daemon(test::hostileCaseOptions(test::smallQuarantine()));
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            toPlist(parseJSON(test::manualWorkflowsDocument(20)), PlistFormat::xml));
    daemon.start();
    ASSERT_TRUE(daemon.waitForLog("Configuration loaded (startup)"));
    Stage run{daemon, daemon.socketPath().string()};
    {
        AccountingWatch watch(daemon);
        Pinger root(run.socket, 0, 100ms, answerLimit);
        Pinger watched(run.socket, c.watched, 200ms, answerLimit);
        c.attack(run);
        // Once the attacker has gone.
        EXPECT_TRUE(answeredAs(0, run, pingPayload(), "pong")) << "root";
        EXPECT_TRUE(answeredAs(c.watched, run, pingPayload(), "pong")) << "another user in a session";
        root.stop();
        watched.stop();
        // A case that could not go on leaves nothing to wait for.
        if (!HasFatalFailure()) {
            std::string why;
            EXPECT_TRUE(test::drainQueue(daemon, 90s, &why)) << why;
            std::string last;
            EXPECT_TRUE(test::waitForRest(daemon, test::keptResultsAtMost, 30s, &last))
                << "not back at rest once the attacker had gone: " << last;
        }
        watch.stop();

        const Pinger::Figures rootFigures = root.figures();
        const Pinger::Figures theirs = watched.figures();
        const AccountingWatch::Figures held = watch.figures();
        std::printf("[ figures  ] %s: RSS %.1f MiB above rest at most; heap uncovered at most %s; charged at most "
                    "%.1f MiB; root: %s; uid %u: %s\n",
                    c.name.c_str(), held.aboveRestMiB(),
                    held.heapMeasured ? (std::to_string(held.mostUncovered / mebibyte) + " MiB").c_str() : "not reported",
                    static_cast<double>(held.mostCharged) / mebibyte,
                    figuresText(rootFigures).c_str(), c.watched, figuresText(theirs).c_str());
        EXPECT_GT(rootFigures.answered, 0);
        EXPECT_EQ(rootFigures.unanswered + rootFigures.refused, 0) << "root: " << ::testing::PrintToString(rootFigures.notes);
        EXPECT_EQ(theirs.unanswered + theirs.refused, 0) << "uid " << c.watched << ": "
                                                         << ::testing::PrintToString(theirs.notes);
        EXPECT_EQ(held.missed, 0) << "accounting lines that did not come";
        if (c.mostAboveRestMiB) {
            EXPECT_LE(held.aboveRestMiB(), *c.mostAboveRestMiB) << "resident memory above rest";
        }
        if (c.mostUncoveredMiB) {
            EXPECT_TRUE(held.heapMeasured) << "the daemon reported no heap";
            EXPECT_LE(static_cast<double>(held.mostUncovered) / mebibyte, *c.mostUncoveredMiB) << "heap no charge covered";
        }
        for (const std::string& fault : held.faults)
            ADD_FAILURE() << fault;
    }
    if (HasFailure())
        std::printf("[ daemon   ] its last lines:%s\n", test::lastLogLines(daemon, 40).c_str());
    EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Measured, MeasuredCases, ::testing::ValuesIn(measuredCases()),
                         [](const ::testing::TestParamInfo<MeasuredCase>& info) { return info.param.name; });

} // namespace measured
