/*
 * Renders dates and whole numbers with ICU formatters built on each call for the given language
 * tag. Whenever ICU cannot build a formatter, the output falls back to ISO 8601 UTC for dates or
 * plain digits for counts. Nothing is cached or shared, so each call is independent.
 */
#include "TallowickKit/Workflow/LocalizedFormat.hpp"

#include "TallowickKit/Model/Primitives.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>

#include <memory>

namespace tallowick {
namespace {

// The locale reads "-" and "_" alike ("de-CH", "de_CH"), as the dialogs do.
icu::Locale localeFor(const std::string& tag)
{
    // ICU builds the locale from the tag text as given, with no validation here.
    return icu::Locale(tag.c_str());
}

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string formatDateTime(Date date, const std::string& languageTag, const std::string& timeZoneID)
{
    // kMedium is the date style and kShort the time style.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, localeFor(languageTag)));
    if (!format)
        return iso8601UTC(date);
    // An empty identifier keeps the formatter's default zone. ICU turns an identifier it does not
    // know into its unknown zone, which behaves like GMT.
    if (!timeZoneID.empty())
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneID)));
    icu::UnicodeString text;
    // UDate counts milliseconds since the Unix epoch, so a unixTime of 1.5 becomes 1500.
    format->format(static_cast<UDate>(date.unixTime() * 1000.0), text);
    return utf8(text);
}

std::string formatCount(std::int64_t count, const std::string& languageTag)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(localeFor(languageTag), status));
    // If ICU fails to create a number formatter, the count is written as plain ASCII digits, for
    // example "1234".
    if (U_FAILURE(status) || !format)
        return std::to_string(count);
    icu::UnicodeString text;
    format->format(static_cast<int64_t>(count), text);
    return utf8(text);
}

}  // namespace tallowick
