#pragma once

// What decoding a message's bytes says: the decoder's error, or
// "(decoded)" when it took them.

#include "TallowickKit/IPC/Messages.hpp"

#include <string>
#include <string_view>

namespace tallowick::testing {

template <class Message>
std::string decodeFailure(std::string_view bytes) {
    try {
        XPCCodec::decode<Message>(bytes);
    } catch (const PayloadError& error) {
        return error.what();
    }
    return "(decoded)";
}

} // namespace tallowick::testing
