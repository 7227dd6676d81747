/*
 * Works out when a trigger fires next. nextFire handles interval schedules itself and sends
 * calendar triggers to nextCalendarDate, which builds the time zone once, runs searchMillis for
 * each named weekday (or once for any day) and keeps the earliest answer. searchMillis walks day
 * by day through an ICU Gregorian calendar in that zone. A bad hour or minute, an out-of-range
 * date or an ICU failure all give no date.
 */
#include "TallowickKit/Workflow/Scheduling.hpp"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tallowick {

namespace {

// An empty identifier means the host's zone.
std::unique_ptr<icu::TimeZone> makeZone(const SchedulingCalendar& calendar)
{
    // detectHostTimeZone, unlike createDefault, does not cache: a changed
    // host zone counts from the next computation on.
    if (calendar.timeZoneID.empty())
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZoneID)));
}

// The first hour:minute:00 strictly after `after`, on `weekday` when given.
std::optional<double> searchMillis(const icu::TimeZone& zone, double afterMillis, int hour, int minute,
                                   std::optional<int> weekday)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone, status);
    if (U_FAILURE(status))
        return std::nullopt;
    // A time that falls in a forward clock change becomes the first valid time after the gap; one
    // that occurs twice takes its first occurrence.
    calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar.setTime(afterMillis, status);
    const int year = calendar.get(UCAL_EXTENDED_YEAR, status);
    const int month = calendar.get(UCAL_MONTH, status);
    const int day = calendar.get(UCAL_DATE, status);
    if (U_FAILURE(status))
        return std::nullopt;

    // Today may already be past the time; a weekday is at most a week away,
    // and one more day covers zones that skip a whole day.
    for (int offset = 0; offset <= 8; ++offset) {
        // Cleared each round, so fields from the last try do not mix into the new date.
        calendar.clear();
        calendar.set(UCAL_EXTENDED_YEAR, year);
        calendar.set(UCAL_MONTH, month);
        // The calendar rolls day overflow into the next month, so the 31st plus 1 gives the 1st of
        // the next month.
        calendar.set(UCAL_DATE, day + offset);
        calendar.set(UCAL_HOUR_OF_DAY, hour);
        calendar.set(UCAL_MINUTE, minute);
        calendar.set(UCAL_SECOND, 0);
        calendar.set(UCAL_MILLISECOND, 0);
        const double millis = calendar.getTime(status);
        if (U_FAILURE(status))
            return std::nullopt;
        // Strictly after: a time equal to `after` is skipped, so a fire already made is not found
        // again.
        if (millis <= afterMillis)
            continue;
        // ICU numbers weekdays 1 for Sunday to 7 for Saturday.
        if (weekday && calendar.get(UCAL_DAY_OF_WEEK, status) != *weekday)
            continue;
        if (U_FAILURE(status))
            return std::nullopt;
        return millis;
    }
    return std::nullopt;
}

}  // namespace

std::string Scheduling::key(const Trigger& trigger, std::size_t index)
{
    // The trigger's raw kind and its index in the list, joined by "#"; index 2 ends in "#2".
    return std::string(rawValue(trigger.kind)) + "#" + std::to_string(index);
}

std::optional<Date> Scheduling::nextFire(const Trigger& trigger, std::optional<Date> lastFire, Date now,
                                         const SchedulingCalendar& calendar, std::optional<Date> previousCheck)
{
    switch (trigger.kind) {
    case TriggerKind::schedule: {
        // NaN fails the comparison and so counts as too short.
        if (!trigger.interval || !(trigger.interval->seconds >= minimumInterval))
            return std::nullopt;
        // Never fired: due at once. After a fire the result may already be past, and then it is
        // due at once as well.
        if (!lastFire)
            return now;
        return lastFire->addingSeconds(trigger.interval->seconds);
    }
    case TriggerKind::calendar: {
        std::optional<TimeOfDay> time = trigger.timeComponents();
        if (!time)
            return std::nullopt;
        // Without history, the search starts one tick back, so a time reached during the last tick
        // is still found.
        Date base = now.addingSeconds(-tickInterval);
        // lastFire comes first; a previous check earlier than now lets one time missed between
        // checks still be found, though it is already past.
        if (lastFire)
            base = *lastFire;
        else if (previousCheck && *previousCheck < now)
            base = *previousCheck;
        return nextCalendarDate(base, time->hour, time->minute, trigger.weekdays, calendar);
    }
    default: return std::nullopt;
    }
}

std::optional<Date> Scheduling::nextCalendarDate(Date after, std::int64_t hour, std::int64_t minute,
                                                 const std::vector<std::int64_t>& weekdays,
                                                 const SchedulingCalendar& calendar)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return std::nullopt;
    // ICU works in milliseconds since 1970.
    const double afterMillis = after.unixTime() * 1000.0;
    // Far beyond any calendar's range; ICU would only report an error.
    if (!std::isfinite(afterMillis) || std::fabs(afterMillis) > 1e16)
        return std::nullopt;
    std::unique_ptr<icu::TimeZone> zone = makeZone(calendar);
    if (!zone)
        return std::nullopt;

    std::optional<double> best;
    // Keeps the smallest result across all searches. Example: weekdays 2 and 6 searched on a
    // Wednesday find Monday and Friday; Friday, the nearer, wins.
    auto consider = [&](std::optional<int> weekday) {
        std::optional<double> found =
            searchMillis(*zone, afterMillis, static_cast<int>(hour), static_cast<int>(minute), weekday);
        if (found && (!best || *found < *best))
            best = found;
    };
    // No weekdays means any day; weekdays that are all out of range find nothing at all.
    if (weekdays.empty()) {
        consider(std::nullopt);
    } else {
        for (std::int64_t weekday : weekdays) {
            // Numbers that name no weekday find nothing.
            if (weekday >= 1 && weekday <= 7)
                consider(static_cast<int>(weekday));
        }
    }
    if (!best)
        return std::nullopt;
    return Date::fromUnixTime(*best / 1000.0);
}

}  // namespace tallowick
