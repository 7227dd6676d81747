#include "TallowickKit/IPC/Frame.hpp"

#include <algorithm>
#include <cstring>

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

void appendFrameHeader(std::string& out, FrameKind kind, std::uint64_t id, std::size_t payloadBytes) {
    char header[frameLengthBytes + frameHeaderBytes];
    putBigEndian(header, frameHeaderBytes + payloadBytes, 4);
    header[4] = static_cast<char>(kind);
    putBigEndian(header + 5, id, 8);
    out.append(header, sizeof header);
}

void appendFrame(std::string& out, FrameKind kind, std::uint64_t id, std::string_view payload) {
    out.reserve(out.size() + frameLengthBytes + frameHeaderBytes + payload.size());
    appendFrameHeader(out, kind, id, payload.size());
    out.append(payload);
}

std::string encodeFrame(FrameKind kind, std::uint64_t id, std::string_view payload) {
    std::string out;
    appendFrame(out, kind, id, payload);
    return out;
}

void FrameReader::feed(std::string_view bytes) {
    if (fault_ != Fault::none || bytes.empty()) {
        return;
    }
    makeRoom(bytes.size());
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

std::size_t FrameReader::readRoom() const {
    // What is passed over is dropped as it comes: a small room takes it.
    if (passOver_ > 0) {
        return std::min({readSize_, passOver_, keptCapacity});
    }
    // A frame whose length is known needs room for no more than its rest.
    const std::size_t held = end_ - begin_;
    const std::size_t announced = announcedFrameBytes();
    return announced > held ? std::min(readSize_, announced - held) : readSize_;
}

std::span<char> FrameReader::prepare(std::size_t most) {
    makeRoom(std::min(readRoom(), most));
    // The free space goes to the read, up to the most one read is given:
    // a connection streaming a large frame takes its turn of the loop like
    // any other, not what its socket holds.
    preparedRoom_ = std::min({capacity_ - end_, maximumRead, most});
    return {data_.get() + end_, preparedRoom_};
}

void FrameReader::commit(std::size_t count) {
    count = std::min(count, preparedRoom_);
    // The bytes of a frame passed over go; what follows them stays.
    if (const std::size_t dropped = std::min(count, passOver_); dropped > 0) {
        std::memmove(data_.get() + end_, data_.get() + end_ + dropped, count - dropped);
        passOver_ -= dropped;
        count -= dropped;
        preparedRoom_ -= dropped;
    }
    if (fault_ == Fault::none) {
        end_ += count;
    }
    // A read that filled its room may be followed by more: the next room
    // may be twice what came. One that did not emptied the socket, so the
    // next starts small again.
    readSize_ = count == preparedRoom_ ? std::clamp(2 * count, minimumRead, maximumRead) : minimumRead;
    preparedRoom_ = 0;
}

std::optional<FrameReader::View> FrameReader::peek() {
    if (fault_ != Fault::none) {
        return std::nullopt;
    }
    const std::size_t available = end_ - begin_;
    if (available < frameLengthBytes) {
        return std::nullopt;
    }
    const char* start = data_.get() + begin_;
    // Judge the length before waiting for the body, so an oversized frame
    // ends the connection at once instead of after 16 MiB of buffering.
    const std::uint64_t length = getBigEndian(start, 4);
    if (length > largestReply_) {
        fault_ = Fault::tooLarge;
        return std::nullopt;
    }
    if (length > maxFrameLength) {
        // Only a reply may be that long: judged once its kind has come.
        if (available == frameLengthBytes) {
            return std::nullopt;
        }
        if (static_cast<unsigned char>(start[4]) != static_cast<unsigned char>(FrameKind::reply)) {
            fault_ = Fault::tooLarge;
            return std::nullopt;
        }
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
    View view;
    view.kind = static_cast<FrameKind>(static_cast<unsigned char>(start[4]));
    view.id = getBigEndian(start + 5, 8);
    view.payload = std::string_view(start + frameLengthBytes + frameHeaderBytes, length - frameHeaderBytes);
    return view;
}

std::optional<Frame> FrameReader::next() {
    const std::optional<View> view = peek();
    if (!view) {
        return std::nullopt;
    }
    Frame frame{view->kind, view->id, std::string(view->payload)};
    const std::size_t taken = frameLengthBytes + frameHeaderBytes + view->payload.size();
    const std::size_t capacity = capacityAfterTaking(taken);
    begin_ += taken;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // A buffer that grew for a large frame goes back once it is empty,
        // so a connection that once carried 16 MiB does not keep them, and
        // the next read starts small: its last read may have filled its
        // room only because the frame ended there.
        if (capacity == 0) {
            data_.reset();
            capacity_ = 0;
            readSize_ = minimumRead;
        }
    } else if (capacity < capacity_) {
        // The start of the next frame, in a buffer that grew for this one:
        // it moves to a buffer of its size, so what the reader holds is
        // what it needs, whenever it stops reading.
        const std::size_t held = end_ - begin_;
        std::unique_ptr<char[]> data(new char[capacity]);
        std::memcpy(data.get(), data_.get() + begin_, held);
        data_ = std::move(data);
        capacity_ = capacity;
        begin_ = 0;
        end_ = held;
    }
    return frame;
}

std::size_t FrameReader::capacityAfterTaking(std::size_t frameBytes) const {
    const std::size_t rest = end_ - begin_ - std::min(frameBytes, end_ - begin_);
    if (capacity_ <= keptCapacity) {
        return capacity_;
    }
    if (rest == 0) {
        return 0;
    }
    const std::size_t fitting = std::max(rest, keptCapacity);
    return capacity_ > 2 * fitting ? fitting : capacity_;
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

void FrameReader::release() {
    data_.reset();
    capacity_ = begin_ = end_ = 0;
    readSize_ = minimumRead;
    preparedRoom_ = 0;
}

std::size_t FrameReader::announcedFrameBytes() const {
    if (end_ - begin_ < frameLengthBytes) {
        return 0;
    }
    const std::uint64_t length = getBigEndian(data_.get() + begin_, 4);
    return frameLengthBytes + static_cast<std::size_t>(std::min<std::uint64_t>(length, largestReply_));
}

bool FrameReader::passOver() {
    if (!arrivingHeader()) {
        return false;
    }
    const std::size_t frameBytes = announcedFrameBytes();
    const std::size_t held = end_ - begin_;
    if (held >= frameBytes) {
        // All of it is here: it goes, and what follows it stays.
        begin_ += frameBytes;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
        return true;
    }
    // The frame is all the buffer holds: frames before it were taken.
    passOver_ = frameBytes - held;
    release();
    return true;
}

std::optional<FrameReader::Header> FrameReader::arrivingHeader() const {
    if (fault_ != Fault::none || end_ - begin_ < frameLengthBytes + frameHeaderBytes) {
        return std::nullopt;
    }
    const char* start = data_.get() + begin_;
    return Header{static_cast<FrameKind>(static_cast<unsigned char>(start[4])), getBigEndian(start + 5, 8)};
}

std::size_t FrameReader::plannedCapacity(std::size_t room) const {
    const std::size_t held = end_ - begin_;
    const std::size_t needed = held + room;
    if (capacity_ >= needed) {
        // Much more than needed (a large frame was taken, a little of the
        // next is held): shrink to what is needed.
        return capacity_ > std::max(keptCapacity, 2 * needed) ? needed : capacity_;
    }
    // Grow to twice what is held, so a large frame is copied few times, but
    // never past the end that the arriving frame announced: a 16 MiB frame
    // takes 16 MiB.
    return std::max(needed, std::min(2 * held + room, announcedFrameBytes()));
}

void FrameReader::makeRoom(std::size_t room) {
    const std::size_t held = end_ - begin_;
    const std::size_t capacity = plannedCapacity(room);
    if (capacity == capacity_) {
        // Taken frames leave space at the front; the held bytes move there
        // at most once per frame taken.
        if (capacity_ - end_ < room) {
            std::memmove(data_.get(), data_.get() + begin_, held);
            begin_ = 0;
            end_ = held;
        }
        return;
    }
    std::unique_ptr<char[]> data(new char[capacity]);
    if (held > 0) {
        std::memcpy(data.get(), data_.get() + begin_, held);
    }
    data_ = std::move(data);
    capacity_ = capacity;
    begin_ = 0;
    end_ = held;
}

} // namespace tallowick
