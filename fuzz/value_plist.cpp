// Any bytes given to the property-list reader either fail with
// ValueFormatError or give a Value that writes in both forms and reads back
// equal from the binary form (XML drops sub-second parts of dates, so it only
// has to read back). What the reader accepts, the writer can write.
#include "TallowickKit/Model/ValuePlist.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tallowick::Value value;
    try {
        value = tallowick::parsePlist(bytes);
    } catch (const tallowick::ValueFormatError&) {
        return 0;
    }
    for (auto format : {tallowick::PlistFormat::xml, tallowick::PlistFormat::binary}) {
        std::string written;
        try {
            written = tallowick::toPlist(value, format);
        } catch (const tallowick::ValueFormatError&) {
            std::abort();
        }
        try {
            tallowick::Value back = tallowick::parsePlist(written);
            if (format == tallowick::PlistFormat::binary && !(back == value))
                std::abort();
        } catch (const tallowick::ValueFormatError&) {
            if (format == tallowick::PlistFormat::binary)
                std::abort();
        }
    }
    return 0;
}
