#include "TallowickKit/Workflow/RecordDate.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Primitives.hpp"

#include <string>

namespace tallowick {

Date readRecordDate(const Reader& in)
{
    // Texts are read here so that state files load whatever the payload
    // reader does with them; everything else follows the payload rule.
    if (const std::string* text = in.value().getText()) {
        if (std::optional<Date> date = FlexibleDate::parse(*text))
            return *date;
        in.fail("Invalid date " + *text);
    }
    return XPCCodec::decodeDate(in);
}

}  // namespace tallowick
