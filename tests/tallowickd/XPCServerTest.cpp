// The daemon's door in process: connections served by XPCServer over
// socket pairs, with the peer's identity as the kernel would give it and
// the raw bytes a hostile client would send, on the engine's manual clock.

#include "tallowickd/XPCServer.hpp"

#include "EngineFixture.hpp"

#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Platform/FileText.hpp"

#include <asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

class XPCServerTest : public EngineTest {
protected:
    // A connection of `uid` served as the listener would serve it.
    std::unique_ptr<RawPeer> connect(std::uint32_t uid, const std::shared_ptr<ConnectionQuota>& quota = nullptr)
    {
        asio::local::stream_protocol::socket mine(context), theirs(context);
        asio::local::connect_pair(mine, theirs);
        auto peer = std::make_unique<RawPeer>();
        peer->fd = theirs.release();
        const PeerCredentials credentials{static_cast<pid_t>(4000 + served_.size()), uid, uid};
        auto connection = Connection::adopt(std::move(mine), credentials);
        served_.push_back(connection);
        XPCServer::serve(engine, connection, nullptr, quota);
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
    // Writes `bytes` while the daemon reads them (a socket holds less than
    // a large frame); false when the daemon hung up first.
    bool pour(RawPeer& peer, std::string_view bytes)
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
        });
        return finished && !hungUp;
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

    std::vector<std::shared_ptr<Connection>> served_;
};

// Text that is not UTF-8, wherever it stands in the payload, is a bad
// request (30) like any other, and the reply that says so reads: the
// parser's message quotes the bad bytes as escapes.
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

// A user holds at most perUser connections; the next one is answered with
// error 20 and closed, and said in the log once. Root is never counted, a
// registered agent leaves its user's count, and a place that is given back
// can be taken again.
TEST_F(XPCServerTest, EachUserHoldsALimitedNumberOfConnections)
{
    const auto quota = ConnectionQuota::create({.perUser = 2, .sharedPlaces = 3, .agentsPerUser = 1});
    auto first = connect(65534, quota);
    auto second = connect(65534, quota);
    auto third = connect(65534, quota);
    auto fourth = connect(65534, quota);
    for (RawPeer* refused : {third.get(), fourth.get()}) {
        ASSERT_TRUE(drive([&] { return refused->hasEnded(); }));
        ASSERT_EQ(refused->frames.size(), 1u);
        EXPECT_EQ(refused->frames[0].id, 0u) << "a refusal answers no request in particular";
        const DaemonResponse refusal = XPCCodec::decode<DaemonResponse>(refused->frames[0].payload);
        const auto* error = refusal.as<DaemonResponse::Error>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 20);
        EXPECT_EQ(error->message, "Too many connections from uid 65534: at most 2 at a time");
    }
    EXPECT_EQ(countLines("Refusing connections: Too many connections from uid 65534"), 1u);

    auto rootsOwn = connect(0, quota);
    rootsOwn->request(1, R"({"ping":{}})");
    EXPECT_TRUE(replies(*rootsOwn, 1).at(0).as<DaemonResponse::Pong>());

    // Other users have places of their own, whatever 65534 holds (how
    // the shared places are shared: EveryUserKeepsAFewPlacesTheOthersCannotTake).
    auto alice = connect(1001, quota);
    auto bob = connect(1002, quota);
    bob->request(1, R"({"ping":{}})");
    EXPECT_TRUE(replies(*bob, 1).at(0).as<DaemonResponse::Pong>());
    EXPECT_EQ(quota->countedOverall(), 4u);

    // Alice's agent registers: its connection no longer counts, so she may
    // open another; a second agent of hers still counts.
    AgentHello hello;
    hello.session = SessionKind::aqua;
    alice->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello})));
    ASSERT_TRUE(replies(*alice, 1).at(0).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    EXPECT_EQ(quota->counted(1001), 0u);
    auto aliceAgain = connect(1001, quota);
    aliceAgain->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello})));
    ASSERT_TRUE(replies(*aliceAgain, 1).at(0).as<DaemonResponse::HelloAcknowledged>());
    EXPECT_EQ(quota->counted(1001), 1u);

    // A place given back is free again.
    ::close(first->fd);
    first->fd = -1;
    ASSERT_TRUE(drive([&] { return quota->counted(65534) == 1; }));
    auto fifth = connect(65534, quota);
    fifth->request(1, R"({"ping":{}})");
    EXPECT_TRUE(replies(*fifth, 1).at(0).as<DaemonResponse::Pong>());
}

// A frame that has begun must be whole 30 s later or its connection ends,
// said once for the user; a connection that waits for an answer, or waits
// between requests, stays however long it waits.
TEST_F(XPCServerTest, OnlyAFrameStalledHalfwayEndsItsConnection)
{
    const auto quota = ConnectionQuota::create();
    auto waiting = connect(1001, quota);
    run(engine->reloadConfig("requested"));
    Dialog dialog("d", LocalizedText("Hello"));
    dialog.priority = Priority::critical;
    const std::string show = XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, true, {}}}));
    waiting->request(1, show);
    ASSERT_TRUE(drive([&] { return countLines("Queued CLI dialog 'd'") == 1; })) << log.joined();

    const std::size_t timersBefore = clock.pendingTimers();
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(connect(65534, quota));
        std::string bytes = encodeFrame(FrameKind::request, 1, std::string(maxFramePayload, 'x'));
        bytes.resize(100000);
        stalled.back()->write(bytes);
    }
    ASSERT_TRUE(drive([&] { return clock.pendingTimers() == timersBefore + 2; }));
    advance(XPCServer::frameDeadlineSeconds - 1);
    EXPECT_FALSE(stalled[0]->hasEnded());
    advance(1);
    ASSERT_TRUE(drive([&] { return stalled[0]->hasEnded() && stalled[1]->hasEnded(); }));
    EXPECT_EQ(countLines("Closing a connection of uid 65534: a frame was not complete 30 s after it began"), 1u);
    EXPECT_EQ(quota->counted(65534), 0u);

    advance(3600);
    EXPECT_FALSE(waiting->hasEnded());
    waiting->request(2, R"({"ping":{}})");
    EXPECT_TRUE(replies(*waiting, 1).at(0).as<DaemonResponse::Pong>()) << "the waiting show has no answer yet";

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

// What a user's connections hold in frames still arriving is budgeted:
// the connection whose next bytes would pass the budget is closed, said
// once for the user, and the user's other connections stay. Root and a
// registered agent are not counted, and a frame that arrives whole gives
// its bytes back.
TEST_F(XPCServerTest, EachUserHoldsALimitedNumberOfBytesInUnfinishedFrames)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    const auto quota = ConnectionQuota::create({.perUser = 8, .sharedPlaces = 16, .agentsPerUser = 1, .bytesPerUser = mebibyte});
    // A request of 700 KiB, of which 600 KiB arrive: two such are more
    // than the user's budget.
    const std::string frame = encodeFrame(FrameKind::request, 1, std::string(700 * 1024, 'x'));
    const std::string_view start = std::string_view(frame).substr(0, 600 * 1024);

    auto first = connect(65534, quota);
    ASSERT_TRUE(pour(*first, start));
    ASSERT_TRUE(drive([&] { return quota->heldBytes(65534) >= start.size(); }));
    for (int i = 0; i < 2; ++i) {
        auto over = connect(65534, quota);
        pour(*over, start);
        ASSERT_TRUE(drive([&] { return over->hasEnded(); })) << i;
    }
    EXPECT_EQ(countLines("Closing a connection of uid 65534: the user's unfinished frames would hold more than 1 MiB"), 1u)
        << log.joined();
    EXPECT_LE(quota->heldBytes(65534), mebibyte);
    EXPECT_FALSE(first->hasEnded());

    // Neither root nor the user's agent is counted.
    auto rootsOwn = connect(0, quota);
    auto agent = connect(65534, quota);
    AgentHello hello;
    hello.session = SessionKind::aqua;
    agent->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello})));
    ASSERT_TRUE(replies(*agent, 1).at(0).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    for (RawPeer* exempt : {rootsOwn.get(), agent.get()}) {
        ASSERT_TRUE(pour(*exempt, start));
        EXPECT_FALSE(exempt->hasEnded());
    }
    EXPECT_LE(quota->heldBytes(65534), mebibyte);

    // The first frame arrives whole: it is answered, its bytes are given
    // back, and the user may start another.
    ASSERT_TRUE(pour(*first, std::string_view(frame).substr(start.size())));
    EXPECT_EQ(replies(*first, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    EXPECT_LE(quota->heldBytes(65534), FrameReader::keptCapacity);
    auto again = connect(65534, quota);
    ASSERT_TRUE(pour(*again, start));
    ASSERT_TRUE(drive([&] { return quota->heldBytes(65534) >= start.size(); }));
    EXPECT_FALSE(again->hasEnded());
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

// A client that sends requests and never reads their replies is held to a
// bounded backlog: its connection takes no more requests while replies
// wait for it, what waits counts against its user's bytes, and once it
// has read nothing for unreadRepliesDeadlineSeconds it is closed, said
// once for the user. Root is answered meanwhile.
TEST_F(XPCServerTest, AClientThatNeverReadsIsHeldToABoundedBacklog)
{
    configureDocument(tallowick::test::manualWorkflowsDocument(200));
    const auto quota = ConnectionQuota::create();
    auto rootsOwn = connect(0, quota);
    rootsOwn->request(1, R"({"status":{}})");
    ASSERT_TRUE(drive([&] { return rootsOwn->has(1); }));
    const std::size_t replyBytes = frameLengthBytes + frameHeaderBytes + rootsOwn->frames.at(0).payload.size();
    rootsOwn->frames.clear();
    ASSERT_GT(replyBytes, 10000u) << "replies too small to fill a socket";

    // Two connections, 800 requests each (the socket holds them all), and
    // not a byte read.
    std::vector<std::unique_ptr<RawPeer>> hoarders;
    for (int i = 0; i < 2; ++i) {
        hoarders.push_back(connect(65534, quota));
        std::string requests;
        for (std::uint64_t id = 1; id <= 800; ++id)
            appendFrame(requests, FrameKind::request, id, R"({"status":{}})");
        hoarders.back()->write(requests);
    }
    ASSERT_TRUE(drive([&] { return quota->heldBytes(65534) > 2 * XPCServer::unsentBytesBeforeWaiting; }));
    rootsOwn->request(2, R"({"ping":{}})");
    EXPECT_TRUE(replies(*rootsOwn, 1).at(0).as<DaemonResponse::Pong>());

    // Each holds its read buffer, what waited when it stopped taking
    // requests, and the replies of the requests it had under way.
    const std::size_t eachAtMost = FrameReader::maximumRead + XPCServer::unsentBytesBeforeWaiting +
                                   (XPCServer::requestsInFlightPerConnection + 1) * replyBytes;
    EXPECT_LE(quota->heldBytes(65534), 2 * eachAtMost) << "replies of " << replyBytes << " bytes";

    // The deadline runs from when each last wrote to its peer, so neither
    // is closed before it has passed.
    advance(XPCServer::unreadRepliesDeadlineSeconds - 1);
    EXPECT_EQ(quota->counted(65534), 2u);
    // A busy daemon may still have been filling a socket while time moved:
    // time goes on until both are closed.
    ASSERT_TRUE(drive([&] {
        clock.advance(1);
        return quota->counted(65534) == 0;
    })) << log.joined();
    EXPECT_EQ(countLines("Closing a connection of uid 65534: it read none of its replies for 30 s"), 1u)
        << log.joined();
    EXPECT_EQ(quota->heldBytes(65534), 0u);
    for (const auto& hoarder : hoarders)
        EXPECT_TRUE(drive([&] { return hoarder->hasEnded(); }));
    rootsOwn->request(3, R"({"ping":{}})");
    EXPECT_TRUE(replies(*rootsOwn, 1).at(0).as<DaemonResponse::Pong>());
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

// Every user's first connections have places of their own, which others
// holding every shared place cannot take: a newcomer's ping and its
// agent's hello are answered. A connection that finds no room takes one
// from the uid holding the most, whose longest-held connection is closed,
// told why and said in the log; one whose uid holds as many as any other
// is refused instead.
TEST_F(XPCServerTest, EveryUserKeepsAFewPlacesTheOthersCannotTake)
{
    const auto quota = ConnectionQuota::create(
        {.perUser = 4, .sharedPlaces = 6, .agentsPerUser = 1, .reservedPerUser = 1, .allConnections = 100});
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::uint32_t uid : {2001u, 2002u, 2003u})
        for (int i = 0; i < 4; ++i)
            peers.push_back(connect(uid, quota));
    // 2001 and 2002 took their own place and three shared ones each, which
    // fills them; 2003 took its own, then one from 2002 and one from 2001
    // (each gave its first), and its fourth finds all holding as many.
    for (std::size_t closed : {4u, 0u, 11u})
        ASSERT_TRUE(drive([&] { return peers[closed]->hasEnded(); })) << closed;
    EXPECT_EQ(turnedAwayWith(*peers[4]), "20 Too many connections from users other than root: this one of uid 2002 "
                                         "was closed to make room for another user's");
    EXPECT_EQ(turnedAwayWith(*peers[0]), "20 Too many connections from users other than root: this one of uid 2001 "
                                         "was closed to make room for another user's");
    EXPECT_EQ(turnedAwayWith(*peers[11]),
              "20 Too many connections from users other than root, and uid 2003 holds as many as any: try again later");
    for (std::uint32_t uid : {2001u, 2002u, 2003u})
        EXPECT_EQ(quota->counted(uid), 3u) << uid;
    EXPECT_EQ(quota->sharedInUse(), 6u);
    EXPECT_EQ(countLines("Closing a connection of uid 2002, which holds the most connections (4), to make room for "
                         "uid 2003"),
              1u)
        << log.joined();
    for (std::size_t open : {1u, 5u, 8u, 10u})
        EXPECT_FALSE(peers[open]->hasEnded()) << open;

    // A user with no connection gets in: its tool's ping, and its agent's
    // hello on a second connection, which takes a shared place back.
    auto newcomer = connect(3000, quota);
    newcomer->request(1, R"({"ping":{}})");
    EXPECT_TRUE(replies(*newcomer, 1).at(0).as<DaemonResponse::Pong>());
    auto agent = connect(3000, quota);
    AgentHello hello;
    hello.session = SessionKind::aqua;
    agent->request(1, XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello})));
    ASSERT_TRUE(replies(*agent, 1).at(0).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    ASSERT_TRUE(drive([&] { return peers[8]->hasEnded(); })) << "2003's longest-held connection";
    EXPECT_LE(quota->sharedInUse(), 6u);
}

// What is refused is logged at a bounded rate: a storm of attempts, from
// a thousand uids with no connection open or from one over its limit,
// writes a few lines, and later ones say how many were left out.
TEST_F(XPCServerTest, RefusalsAreLoggedAtABoundedRate)
{
    const auto quota = ConnectionQuota::create({.perUser = 1,
                                                .sharedPlaces = 0,
                                                .agentsPerUser = 1,
                                                .reservedPerUser = 1,
                                                .allConnections = 4,
                                                .logLinesAtOnce = 3,
                                                .logLineSeconds = 60});
    std::vector<std::unique_ptr<RawPeer>> holders;
    for (std::uint32_t uid = 4001; uid <= 4004; ++uid)
        holders.push_back(connect(uid, quota));
    for (std::uint32_t uid = 5000; uid < 6000; ++uid) {
        auto refused = connect(uid, quota);
        ASSERT_TRUE(drive([&] { return refused->hasEnded(); })) << uid;
    }
    for (int i = 0; i < 100; ++i) {
        auto refused = connect(4001, quota);
        ASSERT_TRUE(drive([&] { return refused->hasEnded(); })) << i;
    }
    EXPECT_EQ(countLines("Refusing connections: "), 3u) << log.joined();
    EXPECT_EQ(countLines("such lines left out"), 0u);

    advance(60);
    auto later = connect(6000, quota);
    ASSERT_TRUE(drive([&] { return later->hasEnded(); }));
    EXPECT_EQ(countLines("Refusing connections: "), 4u);
    EXPECT_EQ(countLines("Refusing connections: Too many connections from users other than root, and uid 6000 holds "
                         "as many as any: try again later (logged once while the user stays connected) (998 such "
                         "lines left out before this one)"),
              1u)
        << log.joined();
    for (const auto& holder : holders)
        EXPECT_FALSE(holder->hasEnded());
}

// All users together hold a bounded number of bytes beside each one's
// budget: at the ceiling the uid holding the most gives up its largest
// connection for another's frame, and a connection whose uid would hold
// the most is closed itself.
TEST_F(XPCServerTest, AllUsersTogetherHoldABoundedNumberOfBytes)
{
    constexpr std::size_t kibibyte = 1024;
    const auto quota = ConnectionQuota::create({.perUser = 8,
                                                .sharedPlaces = 16,
                                                .agentsPerUser = 1,
                                                .bytesPerUser = 1024 * kibibyte,
                                                .reservedPerUser = 4,
                                                .allConnections = 64,
                                                .bytesOverall = 900 * kibibyte});
    // Frames of the given size, all but their last byte.
    auto unfinished = [](std::size_t bytes) {
        std::string frame = encodeFrame(FrameKind::request, 1, std::string(bytes - frameLengthBytes - frameHeaderBytes, 'x'));
        frame.pop_back();
        return frame;
    };
    auto large = connect(2001, quota);
    ASSERT_TRUE(pour(*large, unfinished(700 * kibibyte)));
    auto small = connect(2002, quota);
    ASSERT_TRUE(pour(*small, unfinished(100 * kibibyte)));
    ASSERT_TRUE(drive([&] { return quota->heldBytes(2002) >= 100 * kibibyte; }));

    // 2003's frame does not fit beside them: 2001 gives way.
    auto third = connect(2003, quota);
    const std::string thirds = unfinished(200 * kibibyte);
    ASSERT_TRUE(pour(*third, thirds));
    ASSERT_TRUE(drive([&] { return large->hasEnded(); }));
    EXPECT_EQ(countLines("Closing a connection of uid 2001, which holds the most bytes ("), 1u) << log.joined();
    ASSERT_TRUE(drive([&] { return quota->heldBytes(2003) >= 200 * kibibyte; }));
    EXPECT_LE(quota->heldBytesOverall(), 900 * kibibyte);

    // 2001 tries again and would hold the most: its own connection goes.
    auto again = connect(2001, quota);
    pour(*again, unfinished(700 * kibibyte));
    ASSERT_TRUE(drive([&] { return again->hasEnded(); }));
    EXPECT_EQ(countLines("Closing a connection of uid 2001: users other than root would hold more than 900 KiB in "
                         "unfinished frames and unread replies, and the user holds the most"),
              1u)
        << log.joined();
    EXPECT_LE(quota->heldBytesOverall(), 900 * kibibyte);

    // The others' frames arrive whole and are answered.
    for (RawPeer* peer : {small.get(), third.get()}) {
        peer->write("x");
        EXPECT_EQ(replies(*peer, 1).at(0).as<DaemonResponse::Error>()->code, 30);
    }
    EXPECT_TRUE(drive([&] { return quota->heldBytesOverall() <= 2 * FrameReader::keptCapacity; }));
}

// The audit session that decides whether an agent's hello is a new login
// is the logind session of the agent's process only when that session is
// the caller's own: a process of another user in it ("sudo -u" inside
// someone's session, or a pid reused since the connect) is placed by the
// caller's graphical session instead, or failing that by its pid.
TEST_F(XPCServerTest, TheAuditSessionIsOneOfTheCallersOwn)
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
    configureDocument(R"({"Settings":{"LogLevel":"debug"},"Dialogs":[{"ID":"d","Title":"Hello"}],
                          "Workflows":[{"ID":"w","DialogID":"d","Triggers":["login"]}]})");
    AgentHello hello;
    hello.session = SessionKind::aqua;
    const std::string helloRequest = XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello}));

    // Bob's agent, run inside alice's session, and then his agent in his
    // own session: one login, session 9.
    auto inAlicesSession = connect(1002);
    inAlicesSession->request(1, helloRequest);
    ASSERT_TRUE(replies(*inAlicesSession, 1).at(0).as<DaemonResponse::HelloAcknowledged>()) << log.joined();
    auto inHisOwn = connect(1002);
    inHisOwn->request(1, helloRequest);
    ASSERT_TRUE(replies(*inHisOwn, 1).at(0).as<DaemonResponse::HelloAcknowledged>());
    EXPECT_EQ(countLines("Trigger login → w"), 1u) << log.joined();

    // A user with no graphical session of its own is placed by its pid.
    auto carol = connect(1003);
    carol->request(1, helloRequest);
    ASSERT_TRUE(replies(*carol, 1).at(0).as<DaemonResponse::HelloAcknowledged>());
    auto carolAgain = connect(1003);
    carolAgain->request(1, helloRequest);
    ASSERT_TRUE(replies(*carolAgain, 1).at(0).as<DaemonResponse::HelloAcknowledged>());
    EXPECT_EQ(countLines("Trigger login → w"), 3u) << "each pid is a login of its own; in session 9 they would be one";
}

}  // namespace
