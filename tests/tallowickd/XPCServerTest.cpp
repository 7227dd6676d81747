// The daemon's door in process: connections served by XPCServer over
// socket pairs, with the peer's identity as the kernel would give it and
// the raw bytes a hostile client would send, on the engine's manual clock.

#include "tallowickd/HeapWatch.hpp"
#include "tallowickd/PeerService.hpp"

#include "EngineFixture.hpp"

#include "Support/Accounting.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Platform/FileText.hpp"

#include <asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace tallowick;

namespace {

using tallowick::testing::EngineTest;

// The client's end of a served connection, as raw bytes: what it sends is
// framed by hand, what comes back is read without blocking the test's loop.
struct RawPeer {
    int fd = -1;
    FrameReader reader;
    std::vector<Frame> frames;
    bool ended = false;

    ~RawPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void write(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void request(std::uint64_t id, std::string_view payload) const { write(encodeFrame(FrameKind::request, id, payload)); }
    // Takes whatever arrived; true once at least `count` frames are in.
    bool has(std::size_t count)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            break;
        }
        while (auto frame = reader.next())
            frames.push_back(std::move(*frame));
        return frames.size() >= count;
    }
    bool hasEnded()
    {
        has(0);
        return ended;
    }
};

std::string unfinished(std::size_t bytes);

class XPCServerTest : public EngineTest {
protected:
    XPCServerTest() { service = PeerService::create(engine); }

    // Whether the daemon has nothing under way: every request it took has
    // its answer, and nothing on its loop is ready to run (a socket with
    // room for a reply, a frame to read).
    bool quiet()
    {
        context.restart();
        return context.poll() == 0 && service->counters().underWay == 0;
    }

    // Serves with other limits from now on.
    void limit(PeerLimits limits) { service = PeerService::create(engine, limits); }

    // Users with a logind session (its graphical one, "s<uid>"); the engine
    // is made anew to see them.
    void giveSessions(std::set<std::uint32_t> uids)
    {
        EngineOptions withSessions = options();
        auto users = std::make_shared<std::set<std::uint32_t>>(std::move(uids));
        withSessions.platform.userHasSession = [users](std::uint32_t uid) { return users->count(uid) > 0; };
        withSessions.platform.graphicalSessionOfUser = [users](std::uint32_t uid) -> std::optional<SeatSession> {
            if (!users->count(uid))
                return std::nullopt;
            return SeatSession{"s" + std::to_string(uid), uid, "user"};
        };
        withSessions.platform.sessionExists = [](const std::string&) { return true; };
        engine = Engine::create(context.get_executor(), paths, withSessions);
        service = PeerService::create(engine, service->limits());
    }

    // A connection of `uid` served as the listener would serve it.
    std::unique_ptr<RawPeer> connect(std::uint32_t uid)
    {
        asio::local::stream_protocol::socket mine(context), theirs(context);
        asio::local::connect_pair(mine, theirs);
        auto peer = std::make_unique<RawPeer>();
        peer->fd = theirs.release();
        const PeerCredentials credentials{static_cast<pid_t>(4000 + served_.size()), uid, uid};
        auto connection = Connection::adopt(std::move(mine), credentials);
        served_.push_back(connection);
        service->serve(connection);
        return peer;
    }
    // The replies to `count` requests, decoded, in the order they came.
    std::vector<DaemonResponse> replies(RawPeer& peer, std::size_t count)
    {
        EXPECT_TRUE(drive([&] { return peer.has(count); })) << "no reply; log:\n" << log.joined();
        std::vector<DaemonResponse> out;
        for (const Frame& frame : peer.frames) {
            EXPECT_TRUE(isValidUtf8(frame.payload)) << escapingInvalidUtf8(frame.payload);
            out.push_back(XPCCodec::decode<DaemonResponse>(frame.payload));
        }
        peer.frames.clear();
        return out;
    }
    DaemonResponse ask(RawPeer& peer, std::uint64_t id, const std::string& payload)
    {
        peer.request(id, payload);
        const std::vector<DaemonResponse> answers = replies(peer, 1);
        return answers.empty() ? DaemonResponse(DaemonResponse::Error{-1, "no reply"}) : answers.front();
    }
    static std::string helloRequest(SessionKind kind = SessionKind::aqua)
    {
        AgentHello hello;
        hello.session = kind;
        return XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello}));
    }
    // Writes `bytes` while the daemon reads them (a socket holds less than
    // a large frame); false when the daemon hung up first, or stopped
    // reading for `limit`.
    bool pour(RawPeer& peer, std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        bool hungUp = false;
        const bool finished = drive([&] {
            while (!bytes.empty()) {
                const ssize_t n = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return false;
                hungUp = true;
                return true;
            }
            return true;
        }, limit);
        return finished && !hungUp;
    }
    std::size_t charged(std::uint32_t uid, Ledger::Pool pool = Ledger::Pool::sessionless) const
    {
        return service->ledger().bytes(uid, pool);
    }
    std::size_t places(std::uint32_t uid, Ledger::Pool pool = Ledger::Pool::sessionless) const
    {
        return service->ledger().places(uid, pool);
    }
    // Two agents of alice's, each on a connection of its own, her agents
    // limited to 1 MiB: the newer serves the lanes, the older holds 900 KiB
    // of it (a frame it has not finished). None when that fails.
    std::pair<std::unique_ptr<RawPeer>, std::unique_ptr<RawPeer>> agentsNearlyFull()
    {
        constexpr std::size_t kibibyte = 1024;
        limit({.bytesPerAgentUser = 1024 * kibibyte, .agentBytes = 1024 * kibibyte, .reservedBytesPerAgentUser = 0});
        giveSessions({1001});
        auto holder = connect(1001);
        const bool older = ask(*holder, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>();
        advance(1);
        auto newer = connect(1001);
        const bool newest = ask(*newer, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>();
        if (!older || !newest || !pour(*holder, unfinished(900 * kibibyte)) ||
            !drive([&] { return charged(1001, Ledger::Pool::agents) >= 900 * kibibyte; })) {
            ADD_FAILURE() << log.joined();
            return {};
        }
        return {std::move(holder), std::move(newer)};
    }
    void TearDown() override
    {
        for (const auto& connection : served_)
            connection->close();
        settle();
        // The deadline timers of frames that came in pieces are cancelled
        // now; the clock lets go of them before the loop goes away.
        clock.advance(0);
        EngineTest::TearDown();
    }

    std::shared_ptr<PeerService> service;
    std::vector<std::shared_ptr<Connection>> served_;
};

// Frames of the given size, all but their last byte.
std::string unfinished(std::size_t bytes)
{
    std::string frame = encodeFrame(FrameKind::request, 1, std::string(bytes - frameLengthBytes - frameHeaderBytes, 'x'));
    frame.pop_back();
    return frame;
}

// The error a turned-away or closed peer was sent, read before its end.
std::string turnedAwayWith(RawPeer& peer)
{
    if (peer.frames.size() != 1 || peer.frames[0].id != 0)
        return "no refusal";
    const DaemonResponse refusal = XPCCodec::decode<DaemonResponse>(peer.frames[0].payload);
    const auto* error = refusal.as<DaemonResponse::Error>();
    return error ? std::to_string(error->code) + " " + error->message : "no error";
}

std::string errorOf(const DaemonResponse& response)
{
    const auto* error = response.as<DaemonResponse::Error>();
    return error ? std::to_string(error->code) + " " + error->message : "no error: " + XPCCodec::encode(response);
}

TEST_F(XPCServerTest, RequestsThatAreNotUTF8GetError30WithAReplyThatReads)
{
    const std::string cases[] = {
        "{\"ping\":{\"note\":\"\xFF\"}}",                       // a byte no UTF-8 holds
        "{\"\xC3\x28\":{}}",                                    // a broken pair in a key
        "{\"status\":{\"workflowID\":\"a\xE2\x82\"}}",          // a sequence cut short
        "{\"trigger\":{\"workflowID\":\"\xED\xA0\x80\"}}",      // an encoded surrogate
        "{\"trigger\":{\"workflowID\":\"\xC0\xAF\"}}",          // an overlong slash
        "{\"result\":{\"runID\":\"\xF4\x90\x80\x80\"}}",        // beyond U+10FFFF
        "\xFE\xFF{\"ping\":{}}",                                // bytes before the JSON
        "{\"ping\":{}}\x80",                                    // a stray byte after it
        "{\"show\":{\"_0\":{\"dialog\":{\"ID\":\"d\",\"Title\":\"caf\xE9\"},\"wait\":false,\"environment\":{}}}}",
    };
    auto peer = connect(1001);
    std::uint64_t id = 0;
    for (const std::string& payload : cases)
        peer->request(++id, payload);
    const std::vector<DaemonResponse> answers = replies(*peer, std::size(cases));
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(escapingInvalidUtf8(cases[i]));
        const auto* error = answers[i].as<DaemonResponse::Error>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 30);
        EXPECT_TRUE(error->message.starts_with("Bad request: ")) << error->message;
    }
    EXPECT_NE(answers[0].as<DaemonResponse::Error>()->message.find("\\xFF"), std::string::npos)
        << answers[0].as<DaemonResponse::Error>()->message;
    EXPECT_FALSE(peer->hasEnded()) << "a bad request does not end the connection";
}

// A user holds at most connectionsPerUser connections; the next one is
// answered with error 20 and closed, and said in the log once. Root is
// never counted; an agent's connection moves to the agents' places (one
// per user here, so a second agent of the user is refused); a place that
// is given back can be taken again.
TEST_F(XPCServerTest, EachUserHoldsALimitedNumberOfConnections)
{
    limit({.connectionsPerUser = 2, .sessionlessPlaces = 3, .agentsPerUser = 1});
    giveSessions({1001});
    auto first = connect(65534);
    auto second = connect(65534);
    auto third = connect(65534);
    auto fourth = connect(65534);
    for (RawPeer* refused : {third.get(), fourth.get()}) {
        ASSERT_TRUE(drive([&] { return refused->hasEnded(); }));
        EXPECT_EQ(turnedAwayWith(*refused), "20 Too many connections from uid 65534: at most 2 at a time");
    }
    EXPECT_EQ(countLines("Refusing connections: Too many connections from uid 65534"), 1u);

    auto rootsOwn = connect(0);
    EXPECT_TRUE(ask(*rootsOwn, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    auto bob = connect(1002);
    EXPECT_TRUE(ask(*bob, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    EXPECT_EQ(service->ledger().figures(Ledger::Pool::sessionless).places, 3u);

    // Alice is logged in: her agent's connection leaves her places for the
    // agents'; a second agent of hers is one too many.
    auto alice = connect(1001);
    EXPECT_EQ(places(1001, Ledger::Pool::sessionUsers), 1u);
    ASSERT_TRUE(ask(*alice, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    EXPECT_EQ(places(1001, Ledger::Pool::sessionUsers), 0u);
    EXPECT_EQ(places(1001, Ledger::Pool::agents), 1u);
    auto aliceAgain = connect(1001);
    EXPECT_EQ(errorOf(ask(*aliceAgain, 1, helloRequest())),
              "20 Too many agents: uid 1001 may run 1 at a time, and all users 256");
    EXPECT_EQ(places(1001, Ledger::Pool::sessionUsers), 1u);

    // A place given back is free again.
    ::close(first->fd);
    first->fd = -1;
    ASSERT_TRUE(drive([&] { return places(65534) == 1; }));
    auto fifth = connect(65534);
    EXPECT_TRUE(ask(*fifth, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
}

// A frame that has begun must be whole 30 s later or its connection ends,
// said once for the user; a connection that waits for an answer, or waits
// between requests, stays however long it waits.
TEST_F(XPCServerTest, OnlyAFrameStalledHalfwayEndsItsConnection)
{
    auto waiting = connect(1001);
    run(engine->reloadConfig("requested"));
    Dialog dialog("d", LocalizedText("Hello"));
    dialog.priority = Priority::critical;
    const std::string show = XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, true, {}}}));
    waiting->request(1, show);
    ASSERT_TRUE(drive([&] { return countLines("Queued CLI dialog 'd'") == 1; })) << log.joined();

    const std::size_t timersBefore = clock.pendingTimers();
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(connect(65534));
        std::string bytes = encodeFrame(FrameKind::request, 1, std::string(maxFramePayload, 'x'));
        bytes.resize(100000);
        stalled.back()->write(bytes);
    }
    ASSERT_TRUE(drive([&] { return clock.pendingTimers() == timersBefore + 2; }));
    advance(service->limits().frameDeadlineSeconds - 1);
    EXPECT_FALSE(stalled[0]->hasEnded());
    advance(1);
    ASSERT_TRUE(drive([&] { return stalled[0]->hasEnded() && stalled[1]->hasEnded(); }));
    EXPECT_EQ(countLines("Closing a connection of uid 65534: a frame was not complete 30 s after it began"), 1u);
    EXPECT_EQ(places(65534), 0u);
    EXPECT_EQ(charged(65534), 0u);

    advance(3600);
    EXPECT_FALSE(waiting->hasEnded());
    EXPECT_TRUE(ask(*waiting, 2, R"({"ping":{}})").as<DaemonResponse::Pong>()) << "the waiting show has no answer yet";

    // An hour later the dialog is answered, and so is its caller.
    auto hand = agent(1001);
    ASSERT_TRUE(waitFor(*hand, "present"));
    RunResult answered;
    answered.outcome = RunOutcome::dismissed;
    hand->answer(AgentResponse(AgentResponse::Result{answered}));
    const std::vector<DaemonResponse> result = replies(*waiting, 1);
    ASSERT_TRUE(result.at(0).as<DaemonResponse::Result>()) << XPCCodec::encode(result.at(0));
    EXPECT_EQ(result.at(0).as<DaemonResponse::Result>()->result.outcome, RunOutcome::dismissed);
}

// What a user's connections hold in frames still arriving is charged to
// it: once its share is spent the daemon reads no more of its
// connections, closing none, and said once; other users and root read on.
// When a frame arrives whole its bytes come back and the waiting one reads
// on.
TEST_F(XPCServerTest, AUserWhoseShareIsSpentWaitsAndHoldsUpNobodyElse)
{
    constexpr std::size_t kibibyte = 1024;
    limit({.connectionsPerUser = 8, .bytesPerSessionlessUser = 1024 * kibibyte});
    // A request of 700 KiB, all but its last byte arrived: another such is
    // more than the user's share.
    const std::string frame = encodeFrame(FrameKind::request, 1, std::string(700 * kibibyte, 'x'));
    const std::string_view start = std::string_view(frame).substr(0, 600 * kibibyte);

    auto first = connect(65534);
    ASSERT_TRUE(pour(*first, std::string_view(frame).substr(0, frame.size() - 1)));
    ASSERT_TRUE(drive([&] { return charged(65534) >= frame.size(); }));
    auto second = connect(65534);
    // Its frame comes as fast as the daemon reads, until the daemon waits.
    std::size_t sent = 0;
    ASSERT_TRUE(drive([&] {
        if (sent < start.size()) {
            const ssize_t taken = ::send(second->fd, start.data() + sent, std::min(start.size() - sent, 100 * kibibyte),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
            sent += taken > 0 ? static_cast<std::size_t>(taken) : 0;
        }
        return countLines("Connections of uid 65534 wait") == 1;
    })) << log.joined();
    ASSERT_LT(sent, start.size()) << "the share did not run out";
    EXPECT_LE(charged(65534), 1024 * kibibyte);
    EXPECT_FALSE(second->hasEnded());

    // Root and another user are not held up.
    auto rootsOwn = connect(0);
    ASSERT_TRUE(pour(*rootsOwn, start));
    auto other = connect(65533);
    ASSERT_TRUE(pour(*other, start));

    // The first frame arrives whole and is answered (it is no request):
    // its bytes come back, and the second one's frame is read on.
    ASSERT_TRUE(pour(*first, std::string_view(frame).substr(frame.size() - 1)));
    EXPECT_EQ(replies(*first, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    ASSERT_TRUE(pour(*second, std::string_view(frame).substr(sent)));
    EXPECT_EQ(replies(*second, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    EXPECT_TRUE(drive([&] { return charged(65534) <= 2 * FrameReader::keptCapacity; })) << charged(65534);
    EXPECT_LE(service->ledger().figures(Ledger::Pool::sessionless).peakBytes,
              2 * 1024 * kibibyte) << "one user's share, and the other's";
}

// One ordinary request of a user who holds nothing else, of 8 KB to 2 MB
// (a dialog with a long message, the tool's largest ordinary request), is
// taken as it comes: nothing waits for memory, so the log says nothing
// about waiting. (A user whose share is really spent is said once: above.)
TEST_F(XPCServerTest, AnIdleUsersOrdinaryRequestIsTakenWithoutAWordAboutWaiting)
{
    giveSessions({1001});
    for (const std::size_t bytes : {8 * 1000, 100 * 1000, 1000 * 1000, 2 * 1000 * 1000}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        auto peer = connect(1001);
        const std::string show = R"({"show":{"_0":{"dialog":{"ID":"d","Title":"Long","Message":")" +
                                 std::string(bytes, 'm') + R"("},"wait":false,"environment":{}}}})";
        ASSERT_TRUE(pour(*peer, encodeFrame(FrameKind::request, 1, show)));
        const std::vector<DaemonResponse> answers = replies(*peer, 1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].as<DaemonResponse::Queued>()) << errorOf(answers[0]);
        EXPECT_EQ(countLines(" wait: "), 0u) << log.joined();
    }
}

// Users without a session together hold no more than their pool: at its
// bound reading waits; a user in a session and root read on; and what
// waits is read once bytes come back. A request is charged whole (itself,
// and 72 KiB for its work and reply) before more of it is read.
TEST_F(XPCServerTest, UsersWithoutASessionTogetherHoldABoundedNumberOfBytes)
{
    constexpr std::size_t kibibyte = 1024;
    limit({.connectionsPerUser = 8, .bytesPerSessionlessUser = 1024 * kibibyte, .sessionlessBytes = 1000 * kibibyte});
    giveSessions({1001});
    auto large = connect(2001);
    ASSERT_TRUE(pour(*large, unfinished(700 * kibibyte)));
    auto small = connect(2002);
    ASSERT_TRUE(pour(*small, unfinished(100 * kibibyte)));
    ASSERT_TRUE(drive([&] { return charged(2002) >= 100 * kibibyte; }));

    auto third = connect(2003);
    const std::string thirds = unfinished(200 * kibibyte);
    ::send(third->fd, thirds.data(), 150 * kibibyte, MSG_NOSIGNAL | MSG_DONTWAIT);
    ASSERT_TRUE(drive([&] { return service->ledger().figures(Ledger::Pool::sessionless).waiting == 1; }))
        << log.joined();
    auto alice = connect(1001);
    ASSERT_TRUE(pour(*alice, unfinished(300 * kibibyte)));
    EXPECT_LE(service->ledger().figures(Ledger::Pool::sessionless).peakBytes, 1000 * kibibyte);

    // 2001's frame ends: 2003 reads on.
    large->write("x");
    EXPECT_EQ(replies(*large, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    ASSERT_TRUE(pour(*third, std::string_view(thirds).substr(150 * kibibyte)));
    third->write("x");
    EXPECT_EQ(replies(*third, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    EXPECT_LE(service->ledger().figures(Ledger::Pool::sessionless).peakBytes, 1000 * kibibyte);
}

// A status list that waits for the room its rows need waits quietly,
// holding what it has: nothing runs on the daemon's loop meanwhile. Once
// bytes come back it is answered. One whose rows could never fit in a
// user's share is refused at once rather than wait for ever.
TEST_F(XPCServerTest, AStatusListThatWaitsForItsRoomWaitsQuietly)
{
    constexpr std::size_t kibibyte = 1024;
    configureDocument(tallowick::test::manualWorkflowsDocument(200));
    limit({.bytesPerSessionlessUser = 300 * kibibyte});
    auto stalled = connect(65534);
    const std::string frame = encodeFrame(FrameKind::request, 1, std::string(150 * kibibyte, 'x'));
    ASSERT_TRUE(pour(*stalled, std::string_view(frame).substr(0, frame.size() - 1)));
    ASSERT_TRUE(drive([&] { return charged(65534) >= 150 * kibibyte; })) << charged(65534);
    auto asking = connect(65534);
    asking->request(1, R"({"status":{}})");
    ASSERT_TRUE(drive([&] { return service->ledger().figures(Ledger::Pool::sessionless).waiting == 1; }))
        << log.joined();
    settle();
    context.restart();
    EXPECT_EQ(context.poll(), 0u) << "something keeps waking the loop";
    EXPECT_FALSE(asking->has(1)) << XPCCodec::encode(replies(*asking, 1).at(0)) << log.joined();

    stalled->write(std::string_view(frame).substr(frame.size() - 1));
    EXPECT_EQ(replies(*stalled, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    const std::vector<DaemonResponse> listed = replies(*asking, 1);
    ASSERT_TRUE(listed.at(0).as<DaemonResponse::Status>()) << XPCCodec::encode(listed.at(0));
    EXPECT_EQ(listed.at(0).as<DaemonResponse::Status>()->workflows.size(), 200u);

    limit({.bytesPerSessionlessUser = 100 * kibibyte});
    auto tooMany = connect(65534);
    const std::string refusal = errorOf(ask(*tooMany, 1, R"({"status":{}})"));
    EXPECT_TRUE(refusal.starts_with("30 Request too large: it needs ")) << refusal;
    EXPECT_NE(refusal.find("ask for one workflow by its ID"), std::string::npos) << refusal;
}

// The hello's protocol version is a 64-bit number like any other: one
// beyond the range is refused, not read as the smallest number.
TEST_F(XPCServerTest, AHelloVersionBeyondSixtyFourBitsIsABadRequest)
{
    auto peer = connect(1001);
    const char* hello = R"({"hello":{"_0":{"version":%s,"session":"aqua","uid":1001,"pid":1,"notificationsAuthorized":true}}})";
    std::uint64_t id = 0;
    for (const char* version : {"-9223372036854775809", "9223372036854775808", "18446744073709551616", "1e30"}) {
        char payload[512];
        std::snprintf(payload, sizeof payload, hello, version);
        peer->request(++id, payload);
    }
    for (const DaemonResponse& answer : replies(*peer, 4)) {
        const auto* error = answer.as<DaemonResponse::Error>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 30);
        EXPECT_NE(error->message.find("version"), std::string::npos) << error->message;
    }
    EXPECT_EQ(countLines("Agent connected"), 0u);
}

// A short request can stand for a large tree of values: what reading an
// unprivileged user's request takes is measured as it is read and charged
// to its user, and a request that would take more than the user may hold
// is refused, saying so. Root's is read whatever it takes.
TEST_F(XPCServerTest, ARequestThatTakesMoreToReadThanItsUserMayHoldIsRefused)
{
    constexpr std::size_t kibibyte = 1024;
    limit({.bytesPerSessionlessUser = 2048 * kibibyte});
    std::string payload = R"({"ping":{"padding":[)";
    while (payload.size() < 600 * 1024)
        payload += "0,";
    payload += "0]}}";
    const std::string frame = encodeFrame(FrameKind::request, 1, payload);
    auto user = connect(65534);
    ASSERT_TRUE(pour(*user, frame));
    const std::string refusal = errorOf(replies(*user, 1).at(0));
    EXPECT_TRUE(refusal.starts_with("30 Request too large: reading it takes more than ")) << refusal;
    EXPECT_NE(refusal.find("and uid 65534 may hold 2 MiB in all"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("Invalid JSON"), std::string::npos) << refusal;
    auto rootsOwn = connect(0);
    ASSERT_TRUE(pour(*rootsOwn, frame));
    EXPECT_TRUE(replies(*rootsOwn, 1).at(0).as<DaemonResponse::Pong>());
    EXPECT_TRUE(drive([&] { return charged(65534) <= FrameReader::keptCapacity; })) << charged(65534);
}

// A client that sends requests and never reads their replies is held to a
// bounded backlog: its connection takes no more requests while replies
// wait for it, each one it took stays charged to its user until written,
// and once it has read nothing for the deadline it is closed, said once
// for the user, and everything it held comes back. Root is answered
// meanwhile.
TEST_F(XPCServerTest, AClientThatNeverReadsIsHeldToABoundedBacklog)
{
    configureDocument(tallowick::test::manualWorkflowsDocument(200));
    auto rootsOwn = connect(0);
    rootsOwn->request(1, R"({"status":{}})");
    ASSERT_TRUE(drive([&] { return rootsOwn->has(1); }));
    const std::size_t replyBytes = frameLengthBytes + frameHeaderBytes + rootsOwn->frames.at(0).payload.size();
    rootsOwn->frames.clear();
    ASSERT_GT(replyBytes, 10000u) << "replies too small to fill a socket";

    // Two connections, 800 requests each (the socket holds them all), and
    // not a byte read.
    const std::string status = R"({"status":{}})";
    std::vector<std::unique_ptr<RawPeer>> hoarders;
    for (int i = 0; i < 2; ++i) {
        hoarders.push_back(connect(65534));
        std::string requests;
        for (std::uint64_t id = 1; id <= 800; ++id)
            appendFrame(requests, FrameKind::request, id, status);
        hoarders.back()->write(requests);
    }
    const PeerLimits& limits = service->limits();
    ASSERT_TRUE(drive([&] { return charged(65534) > 2 * limits.unsentBytesBeforeWaiting; }));
    EXPECT_TRUE(ask(*rootsOwn, 2, R"({"ping":{}})").as<DaemonResponse::Pong>());

    // Once everything taken is answered and the sockets are full, each
    // holds its read buffer and the requests it took, charged for a status
    // list of 200 workflows each.
    ASSERT_TRUE(drive([&] { return quiet(); }, std::chrono::seconds(60))) << log.joined();
    const std::size_t perRequest = limits.bytesPerRequest + status.size() + limits.leastReadingBytes +
                                   200 * 1024 + 4096;
    const std::size_t eachAtMost = FrameReader::maximumRead + limits.requestsPerConnection * perRequest;
    EXPECT_LE(charged(65534), 2 * eachAtMost) << "replies of " << replyBytes << " bytes";
    // Each took its limit and those whose replies its socket took whole.
    int socketBytes = 0;
    socklen_t size = sizeof socketBytes;
    ::getsockopt(hoarders[0]->fd, SOL_SOCKET, SO_SNDBUF, &socketBytes, &size);
    EXPECT_LE(service->counters().dispatched,
              2 * (limits.requestsPerConnection + static_cast<std::size_t>(socketBytes) / replyBytes + 1));

    // The deadline runs from when each last wrote to its peer, so neither
    // is closed before it has passed; time moves only while the daemon is
    // quiet, until both are closed, but not by more than one more
    // deadline.
    advance(limits.unreadRepliesDeadlineSeconds - 1);
    EXPECT_EQ(places(65534), 2u);
    double advanced = 0;
    ASSERT_TRUE(drive(
        [&] {
            if (advanced < limits.unreadRepliesDeadlineSeconds && quiet()) {
                clock.advance(1);
                advanced += 1;
            }
            return places(65534) == 0;
        },
        std::chrono::seconds(60)))
        << log.joined();
    EXPECT_EQ(countLines("Closing a connection of uid 65534: it read none of its replies for 30 s"), 1u)
        << log.joined();
    EXPECT_TRUE(drive([&] { return charged(65534) == 0; })) << charged(65534);
    for (const auto& hoarder : hoarders)
        EXPECT_TRUE(drive([&] { return hoarder->hasEnded(); }));
    EXPECT_TRUE(ask(*rootsOwn, 3, R"({"ping":{}})").as<DaemonResponse::Pong>());
}

// A client that queues many requests and hangs up gets nothing more: the
// daemon learns of it when it stops to wait for answers, drops what it had
// not taken and what still waited for its turn, and dispatches nothing
// for it afterwards; what it held comes back.
TEST_F(XPCServerTest, AClientThatHangsUpAfterQueuingRequestsGetsNothingMore)
{
    configureDocument(tallowick::test::manualWorkflowsDocument(200));
    for (const bool shutsItsReadSide : {false, true}) {
        SCOPED_TRACE(shutsItsReadSide ? "shuts its read side" : "hangs up");
        auto hoarder = connect(65534);
        std::string requests;
        for (std::uint64_t id = 1; id <= 4000; ++id)
            appendFrame(requests, FrameKind::request, id, R"({"status":{}})");
        const std::uint64_t dispatchedBefore = service->counters().dispatched;
        // What the socket takes of them; the rest stays with the client.
        ::send(hoarder->fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (shutsItsReadSide) {
            ::shutdown(hoarder->fd, SHUT_RD);
        } else {
            ::close(hoarder->fd);
            hoarder->fd = -1;
        }
        ASSERT_TRUE(drive([&] { return places(65534) == 0; })) << log.joined();
        const std::uint64_t dispatched = service->counters().dispatched;
        settle();
        EXPECT_EQ(service->counters().dispatched, dispatched) << "nothing dispatched once the peer had gone";
        EXPECT_LE(dispatched - dispatchedBefore, service->limits().requestsPerConnection);
        EXPECT_TRUE(drive([&] { return charged(65534) == 0; })) << charged(65534);
    }
    auto rootsOwn = connect(0);
    EXPECT_TRUE(ask(*rootsOwn, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
}

// Root's requests never wait behind users': with every slot of the users'
// lane taken by a request that waits on an agent, root is answered at
// once and another user's ping waits; once the slot's time is up the
// waiting request goes on without it, and the ping is answered.
TEST_F(XPCServerTest, RootIsAnsweredWhileUsersWaitTheirTurn)
{
    limit({.workSlots = 1, .workSlotSeconds = 5});
    configureDocument(R"({"Dialogs":[{"ID":"d","Title":"Hello"}],
                          "Workflows":[{"ID":"w","DialogID":"d","UserTriggerable":true}]})");
    auto hand = agent(1001);
    auto waiter = connect(2001);
    waiter->request(1, R"({"trigger":{"workflowID":"w"}})");
    // The presentation pass asks the console user's agent, which has not
    // answered yet: the trigger holds the lane's only slot.
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    auto other = connect(2002);
    other->request(1, R"({"ping":{}})");
    auto rootsOwn = connect(0);
    EXPECT_TRUE(ask(*rootsOwn, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    EXPECT_FALSE(other->has(1)) << "a user's request waits its turn";

    advance(service->limits().workSlotSeconds);
    EXPECT_TRUE(replies(*other, 1).at(0).as<DaemonResponse::Pong>());
    EXPECT_FALSE(waiter->has(1)) << "the trigger still waits for the agent";
}

// Places. A user in a session keeps its reserved places whatever users
// without one do, and a flood of those cannot fill them; users without a
// session share a pool of their own, where one that finds no room takes a
// place from the uid holding the most (whose longest-held connection is
// closed, told why and said in the log), or is refused when its uid holds
// as many as any.
TEST_F(XPCServerTest, PlacesOfUsersInASessionAreTheirOwn)
{
    limit({.connectionsPerUser = 4, .reservedPerSessionUser = 2, .sessionSharedPlaces = 1, .sessionlessPlaces = 6});
    giveSessions({1001, 1002});
    std::vector<std::unique_ptr<RawPeer>> alices;
    for (int i = 0; i < 2; ++i)
        alices.push_back(connect(1001));
    std::vector<std::unique_ptr<RawPeer>> crowd;
    for (std::uint32_t uid : {2001u, 2002u, 2003u})
        for (int i = 0; i < 4; ++i)
            crowd.push_back(connect(uid));
    // Six of the twelve find no place and are turned away.
    ASSERT_TRUE(drive([&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const auto& peer) { return peer->hasEnded(); }) == 6 &&
               quiet();
    }));
    EXPECT_EQ(service->ledger().figures(Ledger::Pool::sessionless).places, 6u);
    std::size_t madeRoom = 0;
    std::size_t refused = 0;
    for (auto& peer : crowd) {
        if (!peer->hasEnded())
            continue;
        const std::string why = turnedAwayWith(*peer);
        madeRoom += why.find("was closed to make room for another user's") != std::string::npos;
        refused += why.find("holds as many as any: try again later") != std::string::npos;
    }
    EXPECT_GT(madeRoom, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(madeRoom + refused, 6u);
    EXPECT_GE(countLines(", which holds the most connections ("), 1u) << log.joined();

    // Alice's places were never taken; she has one more of the shared
    // places of users in a session, and then none, while bob still has his
    // own two.
    for (const auto& peer : alices)
        EXPECT_FALSE(peer->hasEnded());
    EXPECT_TRUE(ask(*alices[0], 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    auto aliceThird = connect(1001);
    auto aliceFourth = connect(1001);
    ASSERT_TRUE(drive([&] { return aliceFourth->hasEnded(); }));
    EXPECT_EQ(turnedAwayWith(*aliceFourth),
              "20 Too many connections from users in a login session (uid 1001 has used its own places): try again "
              "later");
    std::vector<std::unique_ptr<RawPeer>> bobs;
    for (int i = 0; i < 2; ++i) {
        bobs.push_back(connect(1002));
        EXPECT_TRUE(ask(*bobs.back(), 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    }
    // Her agent's hello moves its connection to the agents' places.
    ASSERT_TRUE(ask(*aliceThird, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    EXPECT_EQ(places(1001, Ledger::Pool::sessionUsers), 2u);
}

// What is refused is logged at a bounded rate: a storm of attempts, from
// a thousand uids with no connection open or from one over its limit,
// writes a few lines, and later ones say how many were left out. Users in
// a session have a rate of their own, which the storm does not use up.
TEST_F(XPCServerTest, RefusalsAreLoggedAtABoundedRate)
{
    limit({.connectionsPerUser = 1, .reservedPerSessionUser = 1, .sessionSharedPlaces = 0, .sessionlessPlaces = 4,
           .logLinesAtOnce = 3, .logLineSeconds = 60});
    giveSessions({1001});
    std::vector<std::unique_ptr<RawPeer>> holders;
    for (std::uint32_t uid = 4001; uid <= 4004; ++uid)
        holders.push_back(connect(uid));
    for (std::uint32_t uid = 5000; uid < 6000; ++uid) {
        auto refused = connect(uid);
        ASSERT_TRUE(drive([&] { return refused->hasEnded(); })) << uid;
    }
    for (int i = 0; i < 100; ++i) {
        auto refused = connect(4001);
        ASSERT_TRUE(drive([&] { return refused->hasEnded(); })) << i;
    }
    EXPECT_EQ(countLines("Refusing connections: "), 3u) << log.joined();
    EXPECT_EQ(countLines("such lines left out"), 0u);

    auto alice = connect(1001);
    auto aliceAgain = connect(1001);
    ASSERT_TRUE(drive([&] { return aliceAgain->hasEnded(); }));
    EXPECT_EQ(countLines("Refusing connections: Too many connections from uid 1001"), 1u) << log.joined();

    advance(60);
    auto later = connect(6000);
    ASSERT_TRUE(drive([&] { return later->hasEnded(); }));
    EXPECT_EQ(countLines("Refusing connections: Too many connections from users without a login session, and uid "
                         "6000 holds as many as any: try again later (logged once while the user stays connected) "
                         "(998 such lines left out before this one)"),
              1u)
        << log.joined();
    for (const auto& holder : holders)
        EXPECT_FALSE(holder->hasEnded());
}

// An agent is taken only from a user with a logind session: its process's
// own, when that session is the caller's (a process of another user in it,
// "sudo -u" inside someone's session or a pid reused since the connect, is
// placed by the caller's graphical session instead), or its user's
// graphical session. One without is refused, and nothing fires. A second
// hello on one connection replaces the first registration.
// A hello starts the engine's work (the login trigger, a pass that asks
// the new agent whether now is a good moment); while that waits on the
// agent, the user's next request is not held up behind it.
TEST_F(XPCServerTest, WhatAHelloStartsDoesNotHoldUpItsUsersNextRequest)
{
    EngineOptions inASession = options();
    inASession.platform.sessionOfProcess = [](pid_t) -> std::optional<SeatSession> {
        return SeatSession{"7", 1001, "user"};
    };
    engine = Engine::create(context.get_executor(), paths, inASession);
    service = PeerService::create(engine);
    configureDocument(R"({"Dialogs":[{"ID":"d","Title":"Hello"}],
                          "Workflows":[{"ID":"w","DialogID":"d","Triggers":["login"]}]})");
    auto agentOfHers = connect(1001);
    agentOfHers->request(1, helloRequest());
    ASSERT_TRUE(drive([&] { return agentOfHers->has(1); })) << log.joined();
    ASSERT_EQ(agentOfHers->frames.at(0).kind, FrameKind::request) << agentOfHers->frames.at(0).payload;

    auto hers = connect(1001);
    EXPECT_TRUE(ask(*hers, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    EXPECT_EQ(agentOfHers->frames.size(), 1u) << "the hello waits for the agent's answer";
}

TEST_F(XPCServerTest, AgentsComeFromSessions)
{
    EngineOptions withSessions = options();
    // The first peer's process is in session 7 of uid 1001; every other is
    // in session 9 of uid 1002, which is that user's graphical session.
    withSessions.platform.sessionOfProcess = [](pid_t pid) -> std::optional<SeatSession> {
        if (pid == 4000)
            return SeatSession{"7", 1001, "user"};
        return SeatSession{"9", 1002, "user"};
    };
    withSessions.platform.graphicalSessionOfUser = [](std::uint32_t uid) -> std::optional<SeatSession> {
        if (uid == 1002)
            return SeatSession{"9", 1002, "user"};
        return std::nullopt;
    };
    engine = Engine::create(context.get_executor(), paths, withSessions);
    service = PeerService::create(engine);
    configureDocument(R"({"Settings":{"LogLevel":"debug"},"Dialogs":[{"ID":"d","Title":"Hello"}],
                          "Workflows":[{"ID":"w","DialogID":"d","Triggers":["login"]}]})");

    // Bob's agent, run inside alice's session, and then his agent in his
    // own session: one login, session 9.
    auto inAlicesSession = connect(1002);
    ASSERT_TRUE(ask(*inAlicesSession, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    auto inHisOwn = connect(1002);
    ASSERT_TRUE(ask(*inHisOwn, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>());
    EXPECT_EQ(countLines("Trigger login → w"), 1u) << log.joined();
    // A second hello on the same connection: still two agents.
    ASSERT_TRUE(ask(*inHisOwn, 2, helloRequest()).as<DaemonResponse::HelloAcknowledged>());
    EXPECT_EQ(engine->agents().size(), 2u);

    // A user with no session at all: refused, and nothing fires.
    const std::size_t connected = countLines("Agent connected");
    std::vector<std::unique_ptr<RawPeer>> carols;
    for (int i = 0; i < 3; ++i) {
        carols.push_back(connect(1003));
        EXPECT_EQ(errorOf(ask(*carols.back(), 1, helloRequest())), "20 Agents must run in a login session of their user");
    }
    EXPECT_EQ(countLines("Agent connected"), connected);
    EXPECT_EQ(countLines("Trigger login → w"), 1u);
    EXPECT_EQ(countLines("Refusing an agent of uid 1003"), 1u) << "said once while the user stays connected";
    EXPECT_EQ(engine->agents().size(), 2u);
}

// A user in a session who is not at the console sends a large request on
// each of four connections at once, its whole share and the whole pool of
// users in a session: the console user's ping and hello are answered
// meanwhile, from what she has reserved, and everything the other user
// held comes back once it hangs up.
TEST_F(XPCServerTest, NoUserInASessionCanHoldUpAnother)
{
    constexpr std::size_t kibibyte = 1024;
    limit({.bytesPerUser = 4096 * kibibyte, .sessionBytes = 4096 * kibibyte, .reservedBytesPerSessionUser = 512 * kibibyte});
    giveSessions({1001, 1002});
    std::string payload = R"({"ping":{"padding":")";
    payload += std::string(1000 * kibibyte, 'p') + "\"}}";
    const std::string frame = encodeFrame(FrameKind::request, 1, payload);
    std::vector<std::unique_ptr<RawPeer>> bobs;
    std::vector<std::string_view> unsent;
    for (int i = 0; i < 4; ++i) {
        bobs.push_back(connect(1002));
        unsent.push_back(frame);
    }
    // Bob's frames go out as fast as the daemon reads them, all at once.
    auto sendSome = [&] {
        for (std::size_t i = 0; i < bobs.size(); ++i) {
            const ssize_t n = ::send(bobs[i]->fd, unsent[i].data(), unsent[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                unsent[i].remove_prefix(static_cast<std::size_t>(n));
        }
    };
    ASSERT_TRUE(drive([&] {
        sendSome();
        return charged(1002, Ledger::Pool::sessionUsers) >= 2048 * kibibyte;
    })) << charged(1002, Ledger::Pool::sessionUsers);
    auto alice = connect(1001);
    EXPECT_TRUE(ask(*alice, 1, R"({"ping":{}})").as<DaemonResponse::Pong>()) << log.joined();
    auto alicesAgent = connect(1001);
    EXPECT_TRUE(ask(*alicesAgent, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    EXPECT_LE(service->ledger().figures(Ledger::Pool::sessionUsers).peakBytes, 4096 * kibibyte);
    // Each of bob's is answered too, served or refused: none waits for ever
    // on what the others hold.
    EXPECT_TRUE(drive(
        [&] {
            sendSome();
            return std::all_of(bobs.begin(), bobs.end(), [](const auto& bob) { return bob->has(1); });
        },
        std::chrono::seconds(60)))
        << log.joined();

    for (auto& bob : bobs) {
        ::close(bob->fd);
        bob->fd = -1;
    }
    EXPECT_TRUE(drive([&] { return places(1002, Ledger::Pool::sessionUsers) == 0; })) << log.joined();
    EXPECT_TRUE(drive([&] { return quiet() && charged(1002, Ledger::Pool::sessionUsers) == 0; }))
        << charged(1002, Ledger::Pool::sessionUsers);
    EXPECT_TRUE(ask(*alice, 2, R"({"ping":{}})").as<DaemonResponse::Pong>());
}

// Ordinary dialogs are read by what they really take, however densely
// their JSON is written: a dropdown of a thousand options, many text
// fields, each from the console user, are queued.
TEST_F(XPCServerTest, OrdinaryDialogsAreQueuedHoweverDenseTheirJSON)
{
    giveSessions({1001});
    auto options = [](int count) {
        std::string list;
        for (int i = 0; i < count; ++i)
            list += (i ? "," : "") + std::string("\"o") + std::to_string(i) + "\"";
        return list;
    };
    std::string fields;
    for (int i = 0; i < 60; ++i)
        fields += (i ? "," : "") + std::string(R"({"ID":"f)") + std::to_string(i) + R"(","Type":"text","Label":"F"})";
    const std::string dialogs[] = {
        R"({"ID":"d","Title":"Pick","Fields":[{"ID":"o","Type":"dropdown","Label":"Pick","Options":[)" + options(20) +
            "]}]}",
        R"({"ID":"d","Title":"Pick","Fields":[{"ID":"o","Type":"dropdown","Label":"Pick","Options":[)" +
            options(1000) + "]}]}",
        R"({"ID":"d","Title":"Fields","Fields":[)" + fields + "]}",
    };
    auto alice = connect(1001);
    std::uint64_t id = 0;
    for (const std::string& dialog : dialogs) {
        SCOPED_TRACE(dialog.substr(0, 80));
        const std::string show = R"({"show":{"_0":{"dialog":)" + dialog + R"(,"wait":false,"environment":{}}}})";
        const DaemonResponse answer = ask(*alice, ++id, show);
        EXPECT_TRUE(answer.as<DaemonResponse::Queued>()) << errorOf(answer);
    }
}

// Lines an agent relays are its user's: cut to a bounded length, dated by
// the daemon whatever they say, and written at a bounded rate, the lines
// left out counted.
TEST_F(XPCServerTest, LinesAnAgentRelaysAreBoundedAndDatedByTheDaemon)
{
    limit({.logLinesAtOnce = 3, .logLineSeconds = 60});
    giveSessions({1001});
    auto agentOfHers = connect(1001);
    ASSERT_TRUE(ask(*agentOfHers, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    LogEvent event;
    event.date = Date{1.0};  // 2001
    event.level = LogLevel::error;
    event.category = LogCategory::agent;
    event.message = "relayed " + std::string(1024 * 1024, 'r');
    const std::string relay = XPCCodec::encode(DaemonRequest(DaemonRequest::Log{event}));
    // Sent while the daemon reads: a frame larger than a socket holds.
    auto relayed = [&](std::uint64_t id) {
        return pour(*agentOfHers, encodeFrame(FrameKind::request, id, relay)) &&
               replies(*agentOfHers, 1).at(0).as<DaemonResponse::Ok>();
    };
    for (std::uint64_t id = 2; id < 12; ++id)
        EXPECT_TRUE(relayed(id));
    // Three lines at once, of the user's and of its pool's (which the
    // hello's line, and any other of the pool, share).
    const std::size_t written = countLines("relayed rrrr");
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 3u);
    for (const LogEvent& written : log.events())
        if (written.message.starts_with("relayed ")) {
            EXPECT_LE(written.message.size(), 4200u);
            EXPECT_NE(written.message.find(" characters left out)"), std::string::npos);
            EXPECT_EQ(written.date, clock.now());
        }
    // A minute later, one more, which says how many were left out.
    advance(60);
    EXPECT_TRUE(relayed(20));
    EXPECT_EQ(countLines("relayed rrrr"), written + 1);
    EXPECT_EQ(countLines("such lines left out before this one)"), 1u) << log.joined();
}

// An agent that says "login" fires the login trigger at most once for its
// session, counting the firing its registration made, however often it
// says it.
TEST_F(XPCServerTest, AnAgentsLoginFiresOncePerSession)
{
    giveSessions({1001});
    // Critical: shown without asking the agent first, so the hello's reply
    // waits for nothing.
    configureDocument(R"({"Settings":{"LogLevel":"debug"},"Dialogs":[{"ID":"d","Title":"Hello","Priority":"critical"}],
                          "Workflows":[{"ID":"w","DialogID":"d","Triggers":["login"]}]})");
    // The daemon asks the agent things too (whether now is a good moment
    // for the login's dialog): only its replies are counted.
    auto agentOfHers = connect(1001);
    auto repliesTo = [&](std::size_t count) {
        return drive([&] {
            agentOfHers->has(0);
            return static_cast<std::size_t>(std::count_if(agentOfHers->frames.begin(), agentOfHers->frames.end(),
                                                          [](const Frame& frame) {
                                                              return frame.kind == FrameKind::reply;
                                                          })) >= count;
        });
    };
    agentOfHers->request(1, helloRequest());
    ASSERT_TRUE(repliesTo(1)) << log.joined();
    const std::string login =
        XPCCodec::encode(DaemonRequest(DaemonRequest::SessionEventReport{SessionEvent(SessionEvent::Login{})}));
    for (std::uint64_t id = 2; id < 6; ++id)
        agentOfHers->request(id, login);
    ASSERT_TRUE(repliesTo(5)) << log.joined();
    EXPECT_EQ(countLines("Trigger login → w"), 1u) << log.joined();
}

// Once its hello is taken, an agent's frames are charged among the agents:
// its user's share among users in a session, spent by another connection
// of hers, holds up none of them. A frame of the agent's that waited on
// that share before is asked about again among the agents.
TEST_F(XPCServerTest, AnAgentsFramesAreChargedAmongTheAgents)
{
    constexpr std::size_t kibibyte = 1024;
    limit({.bytesPerUser = 300 * kibibyte, .reservedBytesPerSessionUser = 0});
    giveSessions({1001});
    auto hers = connect(1001);
    ASSERT_TRUE(pour(*hers, unfinished(120 * kibibyte)));
    ASSERT_TRUE(drive([&] { return charged(1001, Ledger::Pool::sessionUsers) >= 120 * kibibyte; }));
    auto agentOfHers = connect(1001);
    // The hello, then a frame her share has no room for.
    std::string bytes = encodeFrame(FrameKind::request, 1, helloRequest());
    bytes += unfinished(100 * kibibyte);
    agentOfHers->write(bytes);
    ASSERT_TRUE(replies(*agentOfHers, 1).at(0).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    ASSERT_TRUE(drive([&] { return charged(1001, Ledger::Pool::agents) >= 100 * kibibyte; }))
        << "the frame that waited is charged among the agents";
    agentOfHers->write("x");
    EXPECT_EQ(replies(*agentOfHers, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    const std::string relay = XPCCodec::encode(DaemonRequest(DaemonRequest::Log{LogEvent{}}));
    EXPECT_TRUE(ask(*agentOfHers, 2, relay).as<DaemonResponse::Ok>());
    EXPECT_GE(charged(1001, Ledger::Pool::sessionUsers), 120 * kibibyte) << "her other connection's, still";
}

// Alice's agent, registered on a connection of its own after `others` of
// hers (the lanes are the newest's), shown a dialog of root's: the frame
// of the daemon's question to present it, which it has not answered.
struct ShownAgent {
    std::unique_ptr<RawPeer> peer;
    Frame present;
};

// Drives the daemon until the peer's frames, read as they come, include a
// question of the daemon's with `what` in it; other questions are answered
// as an agent would (ready, ok).
std::optional<Frame> questionOf(XPCServerTest* test, RawPeer& peer, const std::string& what,
                                const std::function<bool(const std::function<bool()>&)>& drive)
{
    std::optional<Frame> found;
    const bool seen = drive([&] {
        peer.has(0);
        for (Frame& frame : peer.frames) {
            if (frame.kind != FrameKind::request)
                continue;
            if (frame.payload.find(what) != std::string::npos) {
                found = frame;
            } else if (frame.payload.find("readiness") != std::string::npos) {
                peer.write(encodeFrame(FrameKind::reply, frame.id,
                                       XPCCodec::encode(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, {}}}))));
            } else {
                peer.write(encodeFrame(FrameKind::reply, frame.id, XPCCodec::encode(AgentResponse(AgentResponse::Ok{}))));
            }
        }
        peer.frames.clear();
        return found.has_value();
    });
    (void)test;
    return seen ? found : std::nullopt;
}

// An agent that owes its answer and sends, as fast as it can, requests its
// user has no room for, reading none of the daemon's replies: each is
// answered busy and read past, counted as a request under way, so the
// daemon stops reading once its replies wait (the rest waits in the
// agent's socket) and holds no more than that. Once the agent reads, the
// requests behind and its answer come through.
TEST_F(XPCServerTest, AnAgentThatOwesItsAnswerCannotFloodTheDaemonWithRequestsItCannotPayFor)
{
    constexpr std::size_t kibibyte = 1024;
    auto crowded = agentsNearlyFull();
    std::unique_ptr<RawPeer>& holder = crowded.first;
    std::unique_ptr<RawPeer>& agentOfHers = crowded.second;
    ASSERT_TRUE(holder && agentOfHers);
    run(engine->reloadConfig("requested"));
    auto rootsOwn = connect(0);
    Dialog dialog("d", LocalizedText("From IT"));
    rootsOwn->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, true, {}}})));
    const std::optional<Frame> present =
        questionOf(this, *agentOfHers, "present", [this](const std::function<bool()>& done) { return drive(done); });
    ASSERT_TRUE(present) << log.joined();

    const std::string line = XPCCodec::encode(DaemonRequest(DaemonRequest::Log{
        LogEvent{Date{0}, LogLevel::info, LogCategory::agent, std::string(1000, 'f'), std::nullopt, std::nullopt, "p"}}));
    std::string flood;
    constexpr std::uint64_t firstID = 100;
    constexpr std::uint64_t requests = 20000;
    for (std::uint64_t id = firstID; id < firstID + requests; ++id)
        appendFrame(flood, FrameKind::request, id, line);
    const std::size_t heapBefore = HeapWatch::heapInUse();
    std::size_t sent = 0;
    for (bool progress = true; progress && sent < flood.size();) {
        const std::size_t before = sent;
        for (ssize_t n = 1; n > 0 && sent < flood.size(); sent += n > 0 ? static_cast<std::size_t>(n) : 0)
            n = ::send(agentOfHers->fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        ASSERT_TRUE(drive([&] { return quiet(); }));
        progress = sent > before;
    }
    EXPECT_LT(sent, flood.size() / 4) << "the daemon read on without bound";
    const std::size_t heapAfter = HeapWatch::heapInUse();
    EXPECT_LT(heapAfter - std::min(heapAfter, heapBefore), 4 * 1024 * kibibyte) << "what the daemon holds for them";
    EXPECT_LT(charged(1001, Ledger::Pool::agents), 1024 * kibibyte);

    // The agent reads: the requests behind come through, each answered
    // busy, and then its answer.
    std::string rest = flood.substr(sent);
    RunResult answered;
    answered.outcome = RunOutcome::dismissed;
    rest += encodeFrame(FrameKind::reply, present->id, XPCCodec::encode(AgentResponse(AgentResponse::Result{answered})));
    std::size_t restSent = 0;
    std::size_t busy = 0;
    ASSERT_TRUE(drive(
        [&] {
            const ssize_t n = ::send(agentOfHers->fd, rest.data() + restSent, rest.size() - restSent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            restSent += n > 0 ? static_cast<std::size_t>(n) : 0;
            agentOfHers->has(0);
            for (const Frame& frame : agentOfHers->frames)
                busy += frame.kind == FrameKind::reply && frame.payload.find("Busy: ") != std::string::npos;
            agentOfHers->frames.clear();
            return restSent == rest.size() && busy == requests;
        },
        std::chrono::seconds(120)))
        << busy << " of " << requests << " answered busy";
    const std::vector<DaemonResponse> result = replies(*rootsOwn, 1);
    ASSERT_TRUE(result.at(0).as<DaemonResponse::Result>()) << XPCCodec::encode(result.at(0));
    EXPECT_EQ(result.at(0).as<DaemonResponse::Result>()->result.outcome, RunOutcome::dismissed);
}

// An agent's request waits for room its user does not have; then the
// daemon asks the agent a question, and the request is answered busy and
// read past. Its ask goes with it: nothing waits on the agent's behalf,
// and once room comes back nothing is granted to it while it sits idle.
TEST_F(XPCServerTest, ARequestAnsweredBusyLeavesNoAskAndIsGrantedNothing)
{
    constexpr std::size_t kibibyte = 1024;
    auto crowded = agentsNearlyFull();
    std::unique_ptr<RawPeer>& holder = crowded.first;
    std::unique_ptr<RawPeer>& agentOfHers = crowded.second;
    ASSERT_TRUE(holder && agentOfHers);
    const std::size_t before = charged(1001, Ledger::Pool::agents);
    agentOfHers->request(2, XPCCodec::encode(DaemonRequest(DaemonRequest::Log{LogEvent{
                                Date{0}, LogLevel::info, LogCategory::agent, std::string(10 * kibibyte, 'f'),
                                std::nullopt, std::nullopt, "p"}})));
    ASSERT_TRUE(drive([&] { return service->ledger().figures(Ledger::Pool::agents).waiting == 1; }));

    run(engine->reloadConfig("requested"));
    auto rootsOwn = connect(0);
    rootsOwn->request(1, XPCCodec::encode(DaemonRequest(
                             DaemonRequest::Show{ShowRequest{Dialog("d", LocalizedText("From IT")), true, {}}})));
    // The agent leaves whether now is a good moment unanswered, so that no
    // other frame of its asks for room: once the question has come, its
    // deadline passes, and the dialog is shown, its answer awaited.
    ASSERT_TRUE(drive([&] {
        agentOfHers->has(0);
        return std::ranges::any_of(agentOfHers->frames, [](const Frame& frame) {
            return frame.kind == FrameKind::request && frame.payload.find("readiness") != std::string::npos;
        });
    })) << log.joined();
    advance(11);
    std::optional<std::uint64_t> present;
    ASSERT_TRUE(drive([&] {
        agentOfHers->has(0);
        for (const Frame& frame : agentOfHers->frames)
            if (frame.kind == FrameKind::request && frame.payload.find("present") != std::string::npos)
                present = frame.id;
        agentOfHers->frames.clear();
        return present.has_value();
    })) << log.joined();
    RunResult answered;
    answered.outcome = RunOutcome::dismissed;
    agentOfHers->write(
        encodeFrame(FrameKind::reply, *present, XPCCodec::encode(AgentResponse(AgentResponse::Result{answered}))));
    ASSERT_TRUE(replies(*rootsOwn, 1).at(0).as<DaemonResponse::Result>());
    EXPECT_EQ(service->ledger().figures(Ledger::Pool::agents).waiting, 0u) << "an ask outlived its frame";

    // Her other agent leaves, and its room comes back.
    holder.reset();
    ASSERT_TRUE(drive([&] { return charged(1001, Ledger::Pool::agents) < before - 800 * kibibyte; }));
    settle();
    EXPECT_LT(charged(1001, Ledger::Pool::agents), 64 * kibibyte) << "granted to an agent that asks for nothing";
}

// A person's answer is charged whole to its agent's user as its frame's
// length arrives, whatever that user holds and however it compares with
// what the dialog could take: nothing of it is read uncharged. Its charge
// comes back once it has been read.
TEST_F(XPCServerTest, AnAnswerIsChargedWholeAsItArrives)
{
    constexpr std::size_t kibibyte = 1024;
    giveSessions({1001});
    auto agentOfHers = connect(1001);
    ASSERT_TRUE(ask(*agentOfHers, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    run(engine->reloadConfig("requested"));
    auto rootsOwn = connect(0);
    Dialog dialog("d", LocalizedText("From IT"));
    dialog.fields.push_back(Field("notes", FieldType::textarea, LocalizedText("Notes")));
    rootsOwn->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, true, {}}})));
    const std::optional<Frame> present =
        questionOf(this, *agentOfHers, "present", [this](const std::function<bool()>& done) { return drive(done); });
    ASSERT_TRUE(present) << log.joined();
    // An answer of 8 MiB, all but its last byte.
    RunResult answered;
    answered.outcome = RunOutcome::dismissed;
    answered.fields["notes"] = std::string(8 * 1024 * kibibyte, 'n');
    std::string frame =
        encodeFrame(FrameKind::reply, present->id, XPCCodec::encode(AgentResponse(AgentResponse::Result{answered})));
    const char last = frame.back();
    frame.pop_back();
    ASSERT_TRUE(pour(*agentOfHers, frame));
    EXPECT_GE(charged(1001, Ledger::Pool::agents), frame.size()) << "the frame, charged before it was read";
    agentOfHers->write(std::string(1, last));
    const std::vector<DaemonResponse> result = replies(*rootsOwn, 1);
    ASSERT_TRUE(result.at(0).as<DaemonResponse::Result>()) << XPCCodec::encode(result.at(0));
    EXPECT_TRUE(drive([&] { return charged(1001, Ledger::Pool::agents) < 64 * kibibyte; }))
        << charged(1001, Ledger::Pool::agents);
}

// Holds every thread of the blocking pool, once all are held, until let go:
// work posted meanwhile, and what it keeps, waits.
class HeldPool {
public:
    HeldPool()
    {
        for (std::size_t i = 0; i < blockingPoolThreads; ++i)
            asio::post(blockingPool(), [this] {
                ++held_;
                released_.wait();
            });
    }
    ~HeldPool() { letGo(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;
    bool allHeld() const { return held_ == blockingPoolThreads; }
    void letGo()
    {
        if (!lettingGo_) {
            lettingGo_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<std::size_t> held_{0};
    bool lettingGo_ = false;
};

// A person's answer is read, and charged whole, even while another answer
// has taken its user past her share: the agent that shows her a dialog and
// a banner answers both, the dialog's answer larger than she may hold, and
// the banner's comes in while the first is still being read.
TEST_F(XPCServerTest, AnAnswerThatComesWhileItsUserIsPastHerShareIsChargedAndRead)
{
    constexpr std::size_t kibibyte = 1024;
    limit({.bytesPerAgentUser = 1024 * kibibyte, .agentBytes = 1024 * kibibyte, .reservedBytesPerAgentUser = 0});
    giveSessions({1001});
    auto agentOfHers = connect(1001);
    ASSERT_TRUE(ask(*agentOfHers, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    run(engine->reloadConfig("requested"));
    auto rootsOwn = connect(0);
    Dialog dialog("d", LocalizedText("From IT"));
    dialog.fields.push_back(Field("notes", FieldType::textarea, LocalizedText("Notes")));
    Dialog banner("b", LocalizedText("A banner from IT"));
    banner.style = DialogStyle::banner;
    rootsOwn->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, true, {}}})));
    rootsOwn->request(2, XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{banner, true, {}}})));
    // Both shown; the daemon's other questions answered as an agent would.
    std::optional<std::uint64_t> dialogShown, bannerShown;
    ASSERT_TRUE(drive([&] {
        agentOfHers->has(0);
        for (const Frame& frame : agentOfHers->frames) {
            if (frame.kind != FrameKind::request)
                continue;
            if (frame.payload.find("present") != std::string::npos)
                (frame.payload.find("A banner from IT") != std::string::npos ? bannerShown : dialogShown) = frame.id;
            else if (frame.payload.find("readiness") != std::string::npos)
                agentOfHers->write(encodeFrame(FrameKind::reply, frame.id, XPCCodec::encode(AgentResponse(
                                                   AgentResponse::ReadinessAnswer{Readiness{true, {}}}))));
            else
                agentOfHers->write(encodeFrame(FrameKind::reply, frame.id,
                                               XPCCodec::encode(AgentResponse(AgentResponse::Ok{}))));
        }
        agentOfHers->frames.clear();
        return dialogShown && bannerShown;
    })) << log.joined();

    // The dialog's answer, twice what she may hold, waits to be read on
    // the pool, charged meanwhile.
    HeldPool pool;
    ASSERT_TRUE(drive([&] { return pool.allHeld(); }));
    RunResult answered;
    answered.outcome = RunOutcome::dismissed;
    answered.fields["notes"] = std::string(2048 * kibibyte, 'n');
    const std::string first =
        encodeFrame(FrameKind::reply, *dialogShown, XPCCodec::encode(AgentResponse(AgentResponse::Result{answered})));
    ASSERT_TRUE(pour(*agentOfHers, first));
    ASSERT_TRUE(drive([&] { return charged(1001, Ledger::Pool::agents) >= first.size(); }));
    RunResult seen;
    seen.outcome = RunOutcome::dismissed;
    const std::string second =
        encodeFrame(FrameKind::reply, *bannerShown, XPCCodec::encode(AgentResponse(AgentResponse::Result{seen})));
    ASSERT_TRUE(pour(*agentOfHers, second));
    EXPECT_TRUE(drive([&] { return charged(1001, Ledger::Pool::agents) >= first.size() + second.size(); }))
        << "the banner's answer, charged beside the first: " << charged(1001, Ledger::Pool::agents);

    pool.letGo();
    const std::vector<DaemonResponse> results = replies(*rootsOwn, 2);
    ASSERT_EQ(results.size(), 2u);
    for (const DaemonResponse& result : results) {
        ASSERT_TRUE(result.as<DaemonResponse::Result>()) << XPCCodec::encode(result);
        EXPECT_EQ(result.as<DaemonResponse::Result>()->result.outcome, RunOutcome::dismissed);
    }
    EXPECT_TRUE(drive([&] { return charged(1001, Ledger::Pool::agents) < 64 * kibibyte; }))
        << charged(1001, Ledger::Pool::agents);
}

// Heap above rest that no charge covers cannot say whose it is: it turns
// nobody away. A user, root and an agent are all served beside 64 MiB that
// nobody is charged, as they are once it has gone; the accounting line
// reports it.
TEST_F(XPCServerTest, HeapThatNoChargeCoversTurnsNobodyAway)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    giveSessions({1001});
    limit({.sessionlessBytes = mebibyte, .sessionBytes = mebibyte, .agentBytes = mebibyte});
    service->settleHeap();
    auto user = connect(65534);
    EXPECT_TRUE(ask(*user, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    // Heap that no charge covers: 64 MiB, as a hole would hold.
    auto hole = std::make_unique<std::vector<char>>(64 * mebibyte, 'h');
    advance(1);
    const DaemonResponse served = ask(*user, 2, R"({"ping":{}})");
    EXPECT_TRUE(served.as<DaemonResponse::Pong>()) << XPCCodec::encode(served);
    auto rootsOwn = connect(0);
    EXPECT_TRUE(ask(*rootsOwn, 1, R"({"ping":{}})").as<DaemonResponse::Pong>());
    auto alicesAgent = connect(1001);
    EXPECT_TRUE(ask(*alicesAgent, 1, helloRequest()).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    const std::optional<test::Accounting> held = test::Accounting::parse(service->accountingLine());
    ASSERT_TRUE(held && held->uncovered);
    EXPECT_GE(*held->uncovered, 60 * mebibyte);
    hole.reset();
    EXPECT_TRUE(ask(*user, 3, R"({"ping":{}})").as<DaemonResponse::Pong>()) << log.joined();
    EXPECT_EQ(countLines("busy"), 0u) << log.joined();
}

}  // namespace
