#pragma once

// A client of the daemon's socket driven byte by byte, as a peer that does
// not play fair drives it: frames sent whole, in part or not at all,
// replies read or left unread, its read side shut, the connection dropped
// at any point. It connects as any user: the calling thread takes the
// user's uid for the connect only (TimedExchanges.hpp says how), so the
// daemon sees that user as the kernel records it.
//
//     std::optional<RawConnection> carol = RawConnection::open(socket, 1003);
//     carol->send(encodeFrame(FrameKind::request, 1, R"({"ping":{}})"), 5s);
//     std::optional<Frame> pong = carol->readReply(1, 5s);
//
// Blocking calls, each with its own limit; any thread may use it, one at a
// time.

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick::test {

class RawConnection {
public:
    // None when the connect fails (the daemon's backlog is full, say).
    static std::optional<RawConnection> open(const std::filesystem::path& socket, unsigned uid);

    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    // Sends `bytes`, waiting while the socket is full, for at most `limit`:
    // how many went out (fewer when the daemon ended the connection or the
    // time passed).
    std::size_t send(std::string_view bytes, std::chrono::milliseconds limit);
    // One request frame of `payload` with the next id; that id.
    std::uint64_t sendRequest(std::string_view payload, std::chrono::milliseconds limit);
    std::uint64_t sendRequest(const DaemonRequest& request, std::chrono::milliseconds limit);

    // The next whole frame; none when the connection ends or the time
    // passes first.
    std::optional<Frame> readFrame(std::chrono::milliseconds limit);
    // The reply to request `id` (a refusal of the whole connection, sent
    // with id 0, too); frames that come before it are kept for later reads,
    // or handed to `onRequest` when they are the daemon's requests (to an
    // agent). None as for readFrame.
    std::optional<Frame> readReply(std::uint64_t id, std::chrono::milliseconds limit,
                                   const std::function<void(const Frame&)>& onRequest = {});
    // The same, decoded.
    std::optional<DaemonResponse> response(std::uint64_t id, std::chrono::milliseconds limit,
                                           const std::function<void(const Frame&)>& onRequest = {});

    // Reads whatever has arrived, without waiting, and lets it go; false
    // once the daemon has ended the connection.
    bool drain();
    // Whether the daemon has ended the connection (as far as reads saw).
    bool ended() const { return ended_; }

    void shutRead();
    void shutWrite();
    void close();
    int descriptor() const { return fd_; }

private:
    explicit RawConnection(int fd) : fd_(fd) {}
    // Reads once, waiting at most `limit`; false when nothing came.
    bool readSome(std::chrono::milliseconds limit);

    int fd_ = -1;
    bool ended_ = false;
    std::uint64_t nextID_ = 1;
    FrameReader reader_;
    std::deque<Frame> kept_;
};

} // namespace tallowick::test
