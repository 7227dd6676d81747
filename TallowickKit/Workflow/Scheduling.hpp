#pragma once

// When schedule and calendar triggers come due, and the key under which a
// workflow's state remembers each trigger's last firing
// (WorkflowState::triggerFires). Pure functions; the daemon's tick asks for
// every trigger's next fire time and fires those not after the present.
//
// Calendar times are wall-clock times in a time zone, computed with ICU's
// Gregorian calendar: a time of day that a clock change skips matches the
// next time that exists that day, one that occurs twice matches its first
// occurrence.

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Trigger.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// The calendar fire times are computed in: the Gregorian calendar of a
// time zone.
struct SchedulingCalendar {
    // An Olson identifier such as "Europe/Berlin"; empty means the host's
    // zone, detected afresh at every computation so that a change of the
    // system's zone takes effect without a restart.
    std::string timeZoneID;

    static SchedulingCalendar host() { return {}; }
};

struct Scheduling {
    Scheduling() = delete;

    // Schedule triggers with a shorter interval (or none) never come due.
    static constexpr double minimumInterval = 60;
    // The daemon's tick period; a calendar trigger that never fired looks
    // back this far when no earlier check is known.
    static constexpr double tickInterval = 30;

    // The kind's raw value, "#", and the position in the workflow's whole
    // trigger list: "calendar#2".
    static std::string key(const Trigger& trigger, std::size_t index);

    // The next fire time of a schedule or calendar trigger; none for every
    // other kind and for triggers that cannot fire. A schedule trigger that
    // never fired is due at `now`, else one interval after its last firing
    // (missed periods are not made up). A calendar trigger's next time is
    // searched strictly after its last firing; one that never fired searches
    // after `previousCheck` (the time of the previous tick) when that is
    // earlier than now, else after now minus one tick interval, so that it
    // comes due at the first tick at or after its time of day.
    static std::optional<Date> nextFire(const Trigger& trigger, std::optional<Date> lastFire, Date now,
                                        const SchedulingCalendar& calendar,
                                        std::optional<Date> previousCheck = std::nullopt);

    // The earliest time strictly after `after` at hour:minute:00 on one of
    // the weekdays (1 Sunday ... 7 Saturday; any day when empty), or none.
    static std::optional<Date> nextCalendarDate(Date after, std::int64_t hour, std::int64_t minute,
                                                const std::vector<std::int64_t>& weekdays,
                                                const SchedulingCalendar& calendar);
};

}  // namespace tallowick
