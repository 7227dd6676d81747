// Drives the reading side of a served connection over a socket pair with a
// sequence of steps the input chooses: the peer writes requests and
// replies of any size, whole or in pieces, bytes that are no frame, reads
// some of what it is sent or none, hangs up; the server's owner takes,
// keeps waiting or passes over each frame it is asked about, resumes,
// answers or drops the requests it took, asks the peer things (awaiting an
// answer or not) and lets an awaited answer go; the clock moves past the
// deadlines. After every step, once the loop has nothing ready to run:
//   - no more requests are under way (taken or passed over, their replies
//     not written) than the limit;
//   - the connection holds no more of a frame than the owner admitted:
//     its buffer stays within the small one of its place unless a frame
//     is admitted, and then within that frame;
//   - every frame the owner admitted holds its keepsake until its request
//     is answered and written, or its reply read, and no longer;
//   - once the connection has ended, and its requests' answers and
//     replies are let go, nothing the owner gave is held.

#include "support/OperationInput.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/Clock.hpp"

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace tallowick;

namespace {

[[noreturn]] void fault() { std::abort(); }

// The input, with payload sizes mostly short, now and then beyond the small
// buffer.
struct Input : fuzz::OperationInput {
    std::size_t payloadBytes()
    {
        const std::uint8_t b = byte();
        switch (b >> 6) {
        case 0:
        case 1: return b & 0x7F;
        case 2: return (b & 0x3F) * 128;
        default: return (b & 0x3F) * 1024;
        }
    }
};

constexpr std::size_t limitInFlight = 3;
constexpr std::size_t limitUnsent = 8 * 1024;

struct World {
    asio::io_context io;
    ManualClock clock;
    int peer = -1;
    std::shared_ptr<Connection> connection;
    Input* in = nullptr;
    // Keepsakes the owner gave for frames it admitted, alive.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::deque<Reply> replies;
    std::vector<std::shared_ptr<int>> keepers;
    std::vector<std::uint64_t> asked;  // ids of the server's requests
    std::vector<SendResult> results;
    bool ended = false;
    // Bytes the peer has yet to write of what it began.
    std::string unwritten;
    FrameReader fromServer;

    World()
    {
        asio::local::stream_protocol::socket mine(io), theirs(io);
        asio::local::connect_pair(mine, theirs);
        peer = theirs.release();
        // Small socket buffers, so that either side fills the other's soon.
        const int small = 1;
        ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(mine.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        connection = Connection::adopt(std::move(mine), std::nullopt);
        connection->limitRequests({limitInFlight, limitUnsent});
        connection->setFrameDeadline(clock, 30);
        connection->setSendDeadline(clock, 30);
        connection->setAdmissionDeadline(clock, 30, [] { return std::string("busy"); });
        ConnectionHandlers handlers;
        handlers.admitFrame = [this](const IncomingFrame& frame) { return admit(frame); };
        handlers.onRequest = [this](std::string, Reply reply) {
            if (!reply.keepsake())
                fault();
            replies.push_back(std::move(reply));
        };
        handlers.onClose = [this](const std::string&) { ended = true; };
        connection->start(std::move(handlers));
    }
    ~World()
    {
        replies.clear();
        results.clear();
        connection->close();
        settle();
        connection.reset();
        io.run();
        if (peer >= 0)
            ::close(peer);
    }

    Keepsake keepsake()
    {
        ++*alive;
        return std::shared_ptr<int>(new int(0), [alive = alive](int* made) {
            --*alive;
            delete made;
        });
    }

    FrameVerdict admit(const IncomingFrame& frame)
    {
        if (frame.payload && frame.payload->size() != frame.payloadBytes)
            fault();
        switch (in->byte() % 8) {
        case 0: return FrameVerdict::wait();
        case 1: return FrameVerdict::skip("busy");
        default: return FrameVerdict::take(keepsake());
        }
    }

    void settle()
    {
        for (int turns = 0; turns < 64 && io.poll() > 0; ++turns) {
        }
        io.restart();
    }

    void write(std::string bytes, std::size_t first)
    {
        unwritten += bytes.substr(0, std::min(first, bytes.size()));
        flush();
        unwritten += bytes.substr(std::min(first, bytes.size()));
    }
    void flush()
    {
        while (!unwritten.empty()) {
            const ssize_t n = ::send(peer, unwritten.data(), unwritten.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return;
            unwritten.erase(0, static_cast<std::size_t>(n));
        }
    }
    void read(std::size_t most)
    {
        char buffer[4096];
        while (most > 0) {
            const ssize_t n = ::recv(peer, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
            if (n <= 0)
                return;
            fromServer.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            most -= static_cast<std::size_t>(n);
            while (std::optional<Frame> frame = fromServer.next())
                if (frame->kind == FrameKind::request)
                    asked.push_back(frame->id);
        }
    }

    void step();
    void check() const;
};

void World::step()
{
    Input& input = *in;
    switch (input.byte() % 12) {
    case 0: {  // a request of the peer's, maybe in part for now
        const std::uint64_t id = input.byte();
        const std::size_t bytes = input.payloadBytes();
        write(encodeFrame(FrameKind::request, id, std::string(bytes, 'q')), input.byte() * 64);
        break;
    }
    case 1:  // the rest of what it began
        flush();
        break;
    case 2: {  // a reply of the peer's, to a question or to nothing
        const std::uint8_t pick = input.byte();
        const std::uint64_t id = asked.empty() || pick % 4 == 0 ? pick : asked[pick % asked.size()];
        write(encodeFrame(FrameKind::reply, id, std::string(input.payloadBytes(), 'a')), input.byte() * 64);
        break;
    }
    case 3: {  // bytes that are no frame
        std::string junk;
        for (int n = input.byte() % 8; n >= 0; --n)
            junk.push_back(static_cast<char>(input.byte()));
        write(junk, junk.size());
        break;
    }
    case 4:  // the peer reads some of what it is sent
        read(static_cast<std::size_t>(input.byte()) * 256);
        break;
    case 5: {  // the server asks the peer, mostly awaiting an answer
        std::string payload(input.payloadBytes(), 's');
        if (input.byte() % 4) {
            keepers.push_back(std::make_shared<int>(0));
            // Some answers are bounded, so that a longer one is refused.
            const std::size_t largest = input.byte() % 2 ? 1024 * static_cast<std::size_t>(input.byte())
                                                          : std::numeric_limits<std::size_t>::max();
            connection->send(std::move(payload), nullptr, AwaitedAnswer{keepers.back(), largest},
                             [this](SendResult result) { results.push_back(std::move(result)); });
        } else {
            connection->send(std::move(payload), [this](SendResult result) { results.push_back(std::move(result)); });
        }
        break;
    }
    case 6:  // an awaited answer is let go
        if (!keepers.empty())
            keepers.erase(keepers.begin() + input.byte() % keepers.size());
        break;
    case 7: {  // a request taken is answered, or its answer dropped
        if (replies.empty())
            break;
        const std::size_t which = input.byte() % replies.size();
        const std::uint8_t how = input.byte();
        if (how % 3)
            replies[which].send(std::string(how * 32, 'r'));
        replies.erase(replies.begin() + static_cast<std::ptrdiff_t>(which));
        break;
    }
    case 8:  // the owner reads on
        connection->resume();
        break;
    case 9:  // replies read are let go
        results.clear();
        break;
    case 10:  // time passes
        clock.advance(input.byte() % 40);
        break;
    default:  // the end, from either side
        if (input.byte() % 2) {
            connection->close();
        } else if (peer >= 0) {
            ::close(peer);
            peer = -1;
        }
        break;
    }
}

void World::check() const
{
    const Connection::Figures held = connection->figures();
    if (held.requestsInFlight > limitInFlight)
        fault();
    if (held.bufferBytes > std::max(2 * FrameReader::keptCapacity, held.admittedFrameBytes))
        fault();
    if (held.passingOver > 0 && held.bufferBytes > 2 * FrameReader::keptCapacity)
        fault();
    // Each keepsake alive: a request taken and not yet written (one under
    // way), the frame admitted and arriving, a reply read and not let go.
    if (static_cast<std::size_t>(*alive) > held.requestsInFlight + 1 + results.size())
        fault();
    if (ended && held.bufferBytes > 0)
        fault();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input{{data, size}};
    std::shared_ptr<int> alive;
    {
        World world;
        world.in = &input;
        alive = world.alive;
        for (int steps = 0; steps < 200 && !input.done(); ++steps) {
            world.step();
            world.settle();
            world.check();
        }
    }
    // The connection has ended and everything it was given is let go.
    if (*alive != 0)
        fault();
    return 0;
}
