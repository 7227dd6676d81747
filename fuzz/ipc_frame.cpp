// Feeds arbitrary bytes to the frame reader in pieces whose sizes the input
// chooses, and checks that whatever it returns is a consistent frame.

#include "TallowickKit/IPC/Frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the piece size, so splits differ between inputs.
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    tallowick::FrameReader reader;
    std::size_t consumed = 0;
    while (!bytes.empty()) {
        const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
        reader.feed(bytes.substr(0, n));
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
