/*
 * Drives a Unix stream socket to the daemon by hand. open connects as a chosen user and then
 * switches the socket to nonblocking mode, send repeats partial writes between polls, and reads go
 * through a FrameReader that buffers bytes until a whole frame parses. Frames met while looking
 * for a particular reply are parked in kept_ in arrival order, and readFrame and readReply take
 * from there before touching the socket. ended_ records a peer close or a failed read and stops
 * all later reads.
 */
#include "Support/RawConnection.hpp"

#include "Support/TimedExchanges.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowick::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero so a passed deadline gives poll a zero timeout, which returns at once, rather
// than a negative one, which would wait without end.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

std::optional<RawConnection> RawConnection::open(const std::filesystem::path& socket, unsigned uid)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte fewer than sun_path holds, so the zeroed struct always keeps a
    // terminating byte.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // A listener whose backlog is full leaves a connect waiting.
    const timeval connectLimit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
    // When the uid cannot be taken, no connect is tried and open returns none. The reset to uid 0
    // runs either way.
    const bool acting = actAsOnThisThread(uid);
    const bool connected =
        acting && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    actAsOnThisThread(0);
    if (!connected) {
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return RawConnection(fd);
}

// The moved-from object is left with fd -1, so its destructor and close do nothing.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ended_(other.ended_),
      nextID_(other.nextID_),
      reader_(std::move(other.reader_)),
      kept_(std::move(other.kept_))
{
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept
{
    if (this != &other) {
        // Closes this object's own descriptor before taking the other's. Self-assignment is
        // skipped because close would shut the very descriptor being kept.
        close();
        fd_ = std::exchange(other.fd_, -1);
        ended_ = other.ended_;
        nextID_ = other.nextID_;
        reader_ = std::move(other.reader_);
        kept_ = std::move(other.kept_);
    }
    return *this;
}

RawConnection::~RawConnection()
{
    close();
}

std::size_t RawConnection::send(std::string_view bytes, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which ends the loop,
        // instead of a SIGPIPE that would kill the test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // EAGAIN (buffer full) and EINTR wait and retry. Any other error stops the loop and
        // returns the count sent so far. A return of 0 also falls through to the wait.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (Clock::now() >= deadline)
            break;
        // Each wait lasts at most 100 ms, so the deadline is checked again often even while the
        // socket stays full.
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, std::min(millisecondsLeft(deadline), 100));
    }
    return sent;
}

std::uint64_t RawConnection::sendRequest(std::string_view payload, std::chrono::milliseconds limit)
{
    // Ids start at 1 and rise with each request, whether or not the frame went out whole. Id 0
    // stays free for the daemon's connection-wide refusals.
    const std::uint64_t id = nextID_++;
    // The sent count is dropped here, so a cut-short send shows up only as a reply that never
    // comes.
    send(encodeFrame(FrameKind::request, id, payload), limit);
    return id;
}

std::uint64_t RawConnection::sendRequest(const DaemonRequest& request, std::chrono::milliseconds limit)
{
    return sendRequest(XPCCodec::encode(request), limit);
}

bool RawConnection::readSome(std::chrono::milliseconds limit)
{
    if (fd_ < 0 || ended_)
        return false;
    pollfd ready{fd_, POLLIN, 0};
    // A zero limit makes this a check that does not wait. A poll interrupted by a signal also
    // counts as nothing read.
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    // Bytes are received straight into the reader's buffer, and only the bytes that actually
    // arrived are committed.
    const std::span<char> room = reader_.prepare();
    const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    // 0 is the peer's orderly close. Any error other than EAGAIN or EINTR is treated as an ended
    // connection too.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return false;
    }
    if (n > 0)
        reader_.commit(static_cast<std::size_t>(n));
    return n > 0;
}

std::optional<Frame> RawConnection::readFrame(std::chrono::milliseconds limit)
{
    // Frames parked by readReply come first, in arrival order, before any new bytes are parsed.
    if (!kept_.empty()) {
        Frame frame = std::move(kept_.front());
        kept_.pop_front();
        return frame;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (std::optional<Frame> frame = reader_.next())
            return frame;
        // A reader fault (bytes that cannot form a frame) ends reading for good, just as a closed
        // connection does.
        if (reader_.fault() != FrameReader::Fault::none || ended_ || fd_ < 0)
            return std::nullopt;
        const int left = millisecondsLeft(deadline);
        // Example: with a 500 ms limit and nothing arriving, poll waits the 500 ms, the next round
        // finds 0 ms left, a read that does not wait finds nothing, and the call returns none.
        if (!readSome(std::chrono::milliseconds(left)) && left == 0)
            return std::nullopt;
    }
}

std::optional<Frame> RawConnection::readReply(std::uint64_t id, std::chrono::milliseconds limit,
                                              const std::function<void(const Frame&)>& onRequest)
{
    // What was kept is looked at first, in order.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // A reply with id 0 matches any request, since it is the daemon's refusal of the whole
        // connection.
        if (it->kind == FrameKind::reply && (it->id == id || it->id == 0)) {
            Frame frame = std::move(*it);
            kept_.erase(it);
            return frame;
        }
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::optional<Frame> frame = reader_.next();
        if (!frame) {
            if (reader_.fault() != FrameReader::Fault::none || ended_ || fd_ < 0)
                return std::nullopt;
            const int left = millisecondsLeft(deadline);
            if (!readSome(std::chrono::milliseconds(left)) && left == 0)
                return std::nullopt;
            continue;
        }
        if (frame->kind == FrameKind::reply && (frame->id == id || frame->id == 0))
            return frame;
        // The daemon's requests go to onRequest when one is given. All other frames, including
        // replies to other ids, are parked for later readFrame or readReply calls.
        if (frame->kind == FrameKind::request && onRequest)
            onRequest(*frame);
        else
            kept_.push_back(std::move(*frame));
    }
}

std::optional<DaemonResponse> RawConnection::response(std::uint64_t id, std::chrono::milliseconds limit,
                                                      const std::function<void(const Frame&)>& onRequest)
{
    const std::optional<Frame> frame = readReply(id, limit, onRequest);
    if (!frame)
        return std::nullopt;
    try {
        // A reply whose payload does not decode is returned as none, the same as no reply at all.
        return XPCCodec::decode<DaemonResponse>(frame->payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RawConnection::drain()
{
    while (fd_ >= 0 && !ended_) {
        // 64 KiB of stack per round. What is read is thrown away.
        char scratch[64 * 1024];
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            ended_ = true;
        // A negative result with EAGAIN means nothing more has arrived, which is where a
        // non-waiting drain stops.
        if (n <= 0)
            break;
    }
    return !ended_ && fd_ >= 0;
}

void RawConnection::shutRead()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RD);
}

void RawConnection::shutWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void RawConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // fd_ is reset even when it was already closed, and every other method checks fd_ >= 0, so a
    // second close or the destructor does nothing.
    fd_ = -1;
}

} // namespace tallowick::test
