// Reads arbitrary bytes as each message enumeration. A payload either fails
// with PayloadError or reads as a message that writes and reads back equal.

#include "TallowickKit/IPC/Messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class Message>
void check(std::string_view bytes) {
    try {
        const Message message = tallowick::XPCCodec::decode<Message>(bytes);
        const std::string again = tallowick::XPCCodec::encode(message);
        if (again.empty() || !(tallowick::XPCCodec::decode<Message>(again) == message)) {
            std::abort();
        }
    } catch (const tallowick::PayloadError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check<tallowick::DaemonRequest>(bytes);
    check<tallowick::DaemonResponse>(bytes);
    check<tallowick::AgentRequest>(bytes);
    check<tallowick::AgentResponse>(bytes);
    check<tallowick::SessionEvent>(bytes);
    return 0;
}
