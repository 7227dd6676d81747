#include "TallowickKit/Model/TextCase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace tallowick {
namespace {

icu::UnicodeString toUnicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& unicode)
{
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace

std::string_view trimSpacesAndTabs(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string lowercased(std::string_view text)
{
    icu::UnicodeString unicode = toUnicode(text);
    return toUTF8(unicode.toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text)
{
    icu::UnicodeString unicode = toUnicode(text);
    return toUTF8(unicode.toUpper(icu::Locale::getRoot()));
}

} // namespace tallowick
