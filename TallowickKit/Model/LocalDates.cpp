#include "TallowickKit/Model/LocalDates.hpp"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace tallowick {

namespace {

// A fixed pattern in the given time zone, read strictly and to the end.
std::optional<Date> parseZonedPattern(std::string_view text, const char* pattern, icu::TimeZone* zone)
{
    std::unique_ptr<icu::TimeZone> owned(zone);
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return std::nullopt;
    format.setLenient(false);
    format.adoptTimeZone(owned.release());
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition position(0);
    UDate millis = format.parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length())
        return std::nullopt;
    return Date::fromUnixTime(millis / 1000.0);
}

}  // namespace

// The zone is detected per call: the host zone may change while the process
// runs.
std::optional<Date> parseLocalPattern(std::string_view text, const char* pattern)
{
    return parseZonedPattern(text, pattern, icu::TimeZone::detectHostTimeZone());
}

// The day is read in UTC, which skips no wall time, so only real days pass.
std::optional<Date> parseLocalDay(std::string_view text)
{
    std::optional<Date> utcMidnight = parseZonedPattern(text, "yyyy-MM-dd", icu::TimeZone::getGMT()->clone());
    if (!utcMidnight)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> utc(
        icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale("en_US_POSIX"), status));
    std::unique_ptr<icu::Calendar> local(
        icu::Calendar::createInstance(icu::TimeZone::detectHostTimeZone(), icu::Locale("en_US_POSIX"), status));
    if (U_FAILURE(status))
        return std::nullopt;
    utc->setTime(utcMidnight->unixTime() * 1000.0, status);
    local->clear();
    local->setLenient(true);
    local->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    for (UCalendarDateFields field : {UCAL_ERA, UCAL_YEAR, UCAL_MONTH, UCAL_DATE})
        local->set(field, utc->get(field, status));
    UDate millis = local->getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return Date::fromUnixTime(millis / 1000.0);
}

}  // namespace tallowick
