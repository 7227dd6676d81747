// Feeds arbitrary bytes to the frame reader in pieces whose sizes the input
// chooses, either put in or read into its own room as a socket does, and
// checks that whatever it returns is a consistent frame.

#include "TallowickKit/IPC/Frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the piece size, so splits differ between inputs,
    // and whether pieces are read into the reader's room.
    const std::size_t piece = 1 + data[0] % 64;
    const bool intoRoom = (data[0] & 0x80) != 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    tallowick::FrameReader reader;
    std::size_t consumed = 0;
    while (!bytes.empty()) {
        std::size_t n = bytes.size() < piece ? bytes.size() : piece;
        if (intoRoom) {
            const std::span<char> room = reader.prepare();
            if (room.empty()) {
                std::abort();
            }
            n = n < room.size() ? n : room.size();
            std::memcpy(room.data(), bytes.data(), n);
            reader.commit(n);
        } else {
            reader.feed(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
        while (auto frame = reader.next()) {
            if (frame->kind != tallowick::FrameKind::request && frame->kind != tallowick::FrameKind::reply) {
                std::abort();
            }
            if (frame->payload.size() > tallowick::maxFramePayload) {
                std::abort();
            }
            // Re-encoding gives the bytes it was read from.
            consumed += tallowick::encodeFrame(frame->kind, frame->id, frame->payload).size();
        }
    }
    if (reader.fault() == tallowick::FrameReader::Fault::none && consumed + reader.buffered() != size - 1) {
        std::abort();
    }
    return 0;
}
