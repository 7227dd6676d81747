// Any JSON text read as a dialog either fails with a DecodingError or gives a
// dialog whose written form reads back to a dialog that writes the same form
// and is equal to what it reads back to in turn; checking its fields never
// fails, whatever patterns the text carries. (The first round may drop only
// what writing leaves out by design: the default language of a lone
// untagged text, which never takes part in resolving it.)
#include "TallowickKit/Model/Dialog.hpp"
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
    std::optional<tallowick::Dialog> dialog;
    try {
        dialog = tallowick::readDialog(tallowick::Reader(value));
    } catch (const tallowick::DecodingError&) {
        return 0;
    }
    auto throughJSON = [](const tallowick::Dialog& d) {
        tallowick::Value reread = tallowick::parseJSON(tallowick::toJSON(tallowick::writeDialog(d)));
        return tallowick::readDialog(tallowick::Reader(reread));
    };
    tallowick::Dialog once = throughJSON(*dialog);
    if (!(tallowick::writeDialog(once) == tallowick::writeDialog(*dialog)) || !(throughJSON(once) == once))
        std::abort();
    for (const tallowick::Field& field : dialog->fields) {
        field.validate(field.defaultValue, {});
        field.validate(dialog->id, {"en"});
    }
    return 0;
}
