#include "TallowickKit/IPC/Frame.hpp"

namespace tallowick {

namespace {

void putBigEndian(char* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

std::uint64_t getBigEndian(const char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | static_cast<unsigned char>(p[i]);
    }
    return value;
}

} // namespace

void appendFrame(std::string& out, FrameKind kind, std::uint64_t id, std::string_view payload) {
    char header[frameLengthBytes + frameHeaderBytes];
    putBigEndian(header, frameHeaderBytes + payload.size(), 4);
    header[4] = static_cast<char>(kind);
    putBigEndian(header + 5, id, 8);
    out.reserve(out.size() + sizeof header + payload.size());
    out.append(header, sizeof header);
    out.append(payload);
}

std::string encodeFrame(FrameKind kind, std::uint64_t id, std::string_view payload) {
    std::string out;
    appendFrame(out, kind, id, payload);
    return out;
}

void FrameReader::feed(std::string_view bytes) {
    if (fault_ != Fault::none) {
        return;
    }
    compact();
    buffer_.append(bytes);
}

std::optional<Frame> FrameReader::next() {
    if (fault_ != Fault::none) {
        return std::nullopt;
    }
    const std::size_t available = buffer_.size() - consumed_;
    if (available < frameLengthBytes) {
        return std::nullopt;
    }
    const char* start = buffer_.data() + consumed_;
    // Judge the length before waiting for the body, so an oversized frame
    // ends the connection at once instead of after 16 MiB of buffering.
    const std::uint64_t length = getBigEndian(start, 4);
    if (length > maxFrameLength) {
        fault_ = Fault::tooLarge;
        return std::nullopt;
    }
    if (length < frameHeaderBytes) {
        fault_ = Fault::tooShort;
        return std::nullopt;
    }
    if (available > frameLengthBytes) {
        const auto kind = static_cast<unsigned char>(start[4]);
        if (kind != static_cast<unsigned char>(FrameKind::request) &&
            kind != static_cast<unsigned char>(FrameKind::reply)) {
            fault_ = Fault::badKind;
            return std::nullopt;
        }
    }
    if (available < frameLengthBytes + length) {
        return std::nullopt;
    }
    Frame frame;
    frame.kind = static_cast<FrameKind>(static_cast<unsigned char>(start[4]));
    frame.id = getBigEndian(start + 5, 8);
    frame.payload.assign(start + frameLengthBytes + frameHeaderBytes, length - frameHeaderBytes);
    consumed_ += frameLengthBytes + length;
    releaseIfDrained();
    return frame;
}

std::string_view FrameReader::describe(Fault fault) {
    switch (fault) {
    case Fault::none: return "no fault";
    case Fault::tooLarge: return "frame exceeds 16 MiB";
    case Fault::tooShort: return "frame shorter than its header";
    case Fault::badKind: return "unknown frame kind";
    }
    return "unknown fault";
}

void FrameReader::releaseIfDrained() {
    if (consumed_ != buffer_.size()) {
        return;
    }
    // A buffer that grew for a large frame goes back once it is empty, so a
    // connection that once carried 16 MiB does not keep them.
    if (buffer_.capacity() > keptCapacity) {
        std::string().swap(buffer_);
    } else {
        buffer_.clear();
    }
    consumed_ = 0;
}

void FrameReader::compact() {
    releaseIfDrained();
    // Drop consumed bytes only once they are at least half the buffer, so the
    // moves cost no more than the bytes already taken.
    if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
}

} // namespace tallowick
