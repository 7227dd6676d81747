#pragma once

// The framing of the local socket protocol. Every message that crosses a
// connection, in either direction, is one frame:
//
//   u32 length (big-endian) | u8 kind | u64 correlation id (big-endian) | payload
//
// `length` counts the bytes after itself (kind, id and payload), so the
// smallest frame has length 9. Each side numbers its own requests; a reply
// carries the id of the request it answers. The payload is JSON text and may
// be empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowick {

enum class FrameKind : std::uint8_t { request = 1, reply = 2 };

struct Frame {
    FrameKind kind = FrameKind::request;
    std::uint64_t id = 0;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

// Bytes of the length field, and of kind plus id after it.
inline constexpr std::size_t frameLengthBytes = 4;
inline constexpr std::size_t frameHeaderBytes = 9;
// A frame whose length field exceeds this ends its connection: nobody sends
// such messages, and accepting them would let a peer make us buffer anything.
inline constexpr std::size_t maxFrameLength = 16u * 1024u * 1024u;
inline constexpr std::size_t maxFramePayload = maxFrameLength - frameHeaderBytes;
// The end that connected (a client, an agent) reads replies up to twice
// that: a person's answer is read by the daemon from a frame of at most
// maxFrameLength, and the result it becomes (the same texts, the daemon's
// identifiers and dates added, each text written the daemon's way) must
// still reach its caller. The daemon reads no frame over maxFrameLength.
inline constexpr std::size_t maxReplyFrameLength = 2 * maxFrameLength;
inline constexpr std::size_t maxReplyFramePayload = maxReplyFrameLength - frameHeaderBytes;

// Appends the encoded frame to `out`. The caller keeps payloads within
// maxFramePayload; encodeFrame does not check.
void appendFrame(std::string& out, FrameKind kind, std::uint64_t id, std::string_view payload);
std::string encodeFrame(FrameKind kind, std::uint64_t id, std::string_view payload);
// Only the header of a frame whose payload is sent separately.
void appendFrameHeader(std::string& out, FrameKind kind, std::uint64_t id, std::size_t payloadBytes);

// Incremental reader of a byte stream: put in whatever arrived, then take
// whole frames. A stream fault (a length over the cap or under 9, an unknown
// kind) is sticky: the stream cannot be resynchronised, so the connection
// must end.
//
// The buffer grows only with bytes that arrived. A socket reads straight
// into it: prepare() gives room for the next read, commit() takes what the
// read put there. The room starts small and doubles with each read that
// fills it, so a header that announces 16 MiB costs nothing until the body
// comes (the announced length only caps growth, so a 16 MiB frame does not
// take 32). Once its frames are taken, a buffer that grew is given back.
//
//     std::span<char> room = reader.prepare();
//     std::size_t count = read(fd, room.data(), room.size());
//     reader.commit(count);
//     while (std::optional<Frame> frame = reader.next()) { ... }
class FrameReader {
public:
    enum class Fault { none, tooLarge, tooShort, badKind };

    FrameReader() = default;
    FrameReader(FrameReader&&) noexcept = default;
    FrameReader& operator=(FrameReader&&) noexcept = default;

    // Appends bytes received into a buffer of the caller's. Bytes put in
    // after a fault are dropped.
    void feed(std::string_view bytes);

    // Room for the next read, `most` bytes at the most; valid until any
    // other call but commit().
    std::span<char> prepare(std::size_t most = maximumRead);
    // The read put `count` bytes at the start of the prepared room.
    void commit(std::size_t count);

    // The next complete frame, or none when more bytes are needed or the
    // stream has a fault.
    std::optional<Frame> next();

    // The next complete frame as it lies in the buffer, without taking it:
    // its payload is valid until any other call but peek(). None as for
    // next().
    struct View {
        FrameKind kind = FrameKind::request;
        std::uint64_t id = 0;
        std::string_view payload;
    };
    std::optional<View> peek();

    Fault fault() const { return fault_; }
    static std::string_view describe(Fault fault);

    // Reply frames up to `length` (at least maxFrameLength) are read; a
    // request frame over maxFrameLength is still a fault.
    void setLargestReply(std::size_t length) { largestReply_ = std::max(length, maxFrameLength); }

    // The kind and id of the frame that is arriving, once its header has
    // arrived.
    struct Header {
        FrameKind kind = FrameKind::request;
        std::uint64_t id = 0;
    };
    std::optional<Header> arrivingHeader() const;

    // Bytes held that do not yet form a frame.
    std::size_t buffered() const { return end_ - begin_; }

    // Passes over the frame at the front, once its header has arrived:
    // what of it is held is dropped, and so is the rest of it as it
    // arrives, so that the frames behind it are read without it ever being
    // held. False when no header has arrived.
    bool passOver();
    // Bytes of a frame passed over still to come (and be dropped).
    std::size_t passingOver() const { return passOver_; }
    // Whether a frame has begun and has not been taken or passed over.
    bool midFrame() const { return buffered() > 0 || passOver_ > 0; }

    // The whole size of the frame that is arriving, its length field
    // included, once that field has arrived (at most what a frame may
    // carry); 0 before.
    std::size_t arrivingFrameBytes() const { return announcedFrameBytes(); }

    // Memory the reader holds.
    std::size_t capacity() const { return capacity_; }

    // Gives the buffer back; what it held is dropped.
    void release();

    // The first read's room, and the most one read is given. Most requests
    // fit the first: a frame split over reads starts its deadline timer.
    static constexpr std::size_t minimumRead = 1024;
    static constexpr std::size_t maximumRead = 64 * 1024;
    // Buffers larger than this are given back once they hold nothing.
    static constexpr std::size_t keptCapacity = 4 * 1024;

private:
    // The room the next read needs.
    std::size_t readRoom() const;
    // The capacity that gives `room` free bytes after what is held.
    std::size_t plannedCapacity(std::size_t room) const;
    void makeRoom(std::size_t room);
    // Bytes of the frame that is arriving, once its length is known.
    std::size_t announcedFrameBytes() const;
    std::size_t capacityAfterTaking(std::size_t frameBytes) const;

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    // Held bytes are [begin_, end_).
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t readSize_ = minimumRead;
    std::size_t preparedRoom_ = 0;
    std::size_t largestReply_ = maxFrameLength;
    std::size_t passOver_ = 0;
    Fault fault_ = Fault::none;
};

} // namespace tallowick
