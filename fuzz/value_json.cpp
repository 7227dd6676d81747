// Any bytes given to the JSON reader either fail with ValueFormatError or give
// a Value that prints and reads back to an equal Value.
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tallowick::Value value;
    try {
        value = tallowick::parseJSON(text);
    } catch (const tallowick::ValueFormatError&) {
        return 0;
    }
    std::string printed = tallowick::toJSON(value);
    if (!(tallowick::parseJSON(printed) == value))
        std::abort();
    try {
        tallowick::Reader(value).keyed().decodeLossyArray("a", tallowick::readString);
    } catch (const tallowick::DecodingError&) {
    }
    return 0;
}
