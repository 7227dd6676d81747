/*
 * Turns stored date texts into calendar days in the local time zone and back, and supplies today's
 * date.
 */
#include "TallowickUI/Model/FieldValues.hpp"

#include "TallowickKit/Model/Primitives.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tallowick {
namespace {

std::optional<CalendarDay> localDay(double unixSeconds) {
    // Rejects non-finite and implausibly large values before casting, so the time_t conversion
    // cannot overflow.
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > 1e15)
        return std::nullopt;
    // floor sends -0.5 to -1, so times just before the epoch fall on the previous second rather
    // than rounding toward zero.
    const auto seconds = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm local {};
    if (!::localtime_r(&seconds, &local))
        return std::nullopt;
    return CalendarDay{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

} // namespace

std::optional<CalendarDay> FieldValues::dayFromText(std::string_view text) {
    const auto date = FlexibleDate::parse(text);
    if (!date)
        return std::nullopt;
    return localDay(date->unixTime());
}

std::string FieldValues::textFromDay(const CalendarDay& day) {
    char buffer[32];
    // Zero-padded, so {2026, 3, 5} becomes "2026-03-05".
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", day.year, day.month, day.day);
    return buffer;
}

CalendarDay FieldValues::today() {
    // A fixed day is used if the local time cannot be computed.
    return localDay(static_cast<double>(std::time(nullptr))).value_or(CalendarDay{2001, 1, 1});
}

} // namespace tallowick
