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

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Appends the encoded frame to `out`. The caller keeps payloads within
// maxFramePayload; encodeFrame does not check.
void appendFrame(std::string& out, FrameKind kind, std::uint64_t id, std::string_view payload);
std::string encodeFrame(FrameKind kind, std::uint64_t id, std::string_view payload);

// Incremental reader of a byte stream: feed whatever arrived, then take whole
// frames. A stream fault (a length over the cap or under 9, an unknown kind)
// is sticky: the stream cannot be resynchronised, so the connection must end.
//
// The buffer holds only bytes that arrived: a header that announces 16 MiB
// costs nothing until the body comes, and a large buffer is given back once
// its frames have been taken.
class FrameReader {
public:
    enum class Fault { none, tooLarge, tooShort, badKind };

    // Appends received bytes. Bytes fed after a fault are dropped.
    void feed(std::string_view bytes);

    // The next complete frame, or none when more bytes are needed or the
    // stream has a fault.
    std::optional<Frame> next();

    Fault fault() const { return fault_; }
    static std::string_view describe(Fault fault);

    // Bytes held that do not yet form a frame.
    std::size_t buffered() const { return buffer_.size() - consumed_; }

    // Memory the reader holds, for tests.
    std::size_t capacity() const { return buffer_.capacity(); }

    // Buffers larger than this are released once they hold nothing.
    static constexpr std::size_t keptCapacity = 64 * 1024;

private:
    void compact();
    void releaseIfDrained();

    std::string buffer_;
    std::size_t consumed_ = 0;
    Fault fault_ = Fault::none;
};

} // namespace tallowick
