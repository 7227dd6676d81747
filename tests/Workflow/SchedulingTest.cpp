/*
 * Checks Scheduling: trigger keys, next fire times for interval and calendar triggers, calendar
 * date arithmetic across clock changes, the first firing of a calendar trigger that has never
 * fired, and the host calendar's use of TZ. Most cases use a fixed Europe/Berlin calendar so
 * results do not depend on the test machine. Fire times are compared as UTC ISO 8601 text, with
 * 'none' when there is no fire time. scheduleEvery and calendarAt build the two trigger kinds with
 * only the fields a case varies.
 */
#include "TallowickKit/Workflow/Scheduling.hpp"

#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tallowick {
namespace {

using workflowtest::at;

// A fixed zone with daylight-saving changes, so the clock-change cases give the same results on
// any machine.
const SchedulingCalendar berlin{"Europe/Berlin"};

// A nullopt seconds leaves interval unset, for the case with no interval.
Trigger scheduleEvery(std::optional<double> seconds)
{
    Trigger trigger;
    trigger.kind = TriggerKind::schedule;
    if (seconds)
        trigger.interval = Interval{*seconds};
    return trigger;
}

Trigger calendarAt(std::optional<std::string> time, std::vector<std::int64_t> weekdays = {})
{
    Trigger trigger;
    trigger.kind = TriggerKind::calendar;
    trigger.time = std::move(time);
    trigger.weekdays = std::move(weekdays);
    return trigger;
}

// Renders a fire time as UTC text or 'none', so expectations read as plain strings.
std::string text(std::optional<Date> date) { return date ? iso8601UTC(*date) : "none"; }

TEST(Scheduling, KeysNameTheKindAndThePositionInTheWholeList)
{
    // A key joins the kind name and the trigger's index with '#'.
    EXPECT_EQ(Scheduling::key(scheduleEvery(60), 0), "schedule#0");
    EXPECT_EQ(Scheduling::key(scheduleEvery(60), 12), "schedule#12");
    EXPECT_EQ(Scheduling::key(calendarAt("09:00"), 2), "calendar#2");
}

TEST(Scheduling, ScheduleTriggersFireOneIntervalAfterTheLastFiring)
{
    const Date now = at("2026-01-05T12:00:00Z");
    struct Case {
        const char* what;
        std::optional<double> interval;
        std::optional<Date> lastFire;
        std::string expected;
    };
    // Intervals under 60 s never fire, and a never-fired trigger with a valid interval is due at
    // now. With last fire 08:00 and 3600 s, the due time is 09:00, still before now (12:00); it is
    // not moved forward to now.
    const Case cases[] = {
        {"59 seconds is too short", 59, std::nullopt, "none"},
        {"no interval never fires", std::nullopt, at("2026-01-05T08:00:00Z"), "none"},
        {"60 seconds and never fired is due now", 60, std::nullopt, "2026-01-05T12:00:00Z"},
        // Missed periods are not made up: one firing, then the next counts from it.
        {"a long pause leaves one due time in the past", 3600, at("2026-01-05T08:00:00Z"),
         "2026-01-05T09:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(Scheduling::nextFire(scheduleEvery(c.interval), c.lastFire, now, berlin)), c.expected);
    }
}

TEST(Scheduling, EventTriggersNeverHaveAFireTime)
{
    // Even with a time and an interval set, these event kinds get no fire time.
    for (TriggerKind kind : {TriggerKind::login, TriggerKind::network, TriggerKind::pathAppeared}) {
        Trigger trigger = calendarAt("09:30");
        trigger.kind = kind;
        trigger.interval = Interval{3600};
        EXPECT_EQ(Scheduling::nextFire(trigger, at("2026-01-05T08:00:00Z"), at("2026-01-05T12:00:00Z"), berlin),
                  std::nullopt);
    }
}

TEST(Scheduling, CalendarTriggersFireAtTheirTimeOnTheirWeekdays)
{
    // Monday 2026-01-05, 09:30:20 in Berlin (UTC+1).
    const Date lastFire = at("2026-01-05T08:30:20Z");
    const Date now = at("2026-01-05T09:00:00Z");
    struct Case {
        const char* what;
        Trigger trigger;
        std::string expected;
    };
    // 09:30 in Berlin in winter is 08:30Z, and lastFire falls 20 s after that day's time, so the
    // search starts after it. Weekday 2 is Monday and 4 is Wednesday here; 0, 8 and 9 are out of
    // range.
    const Case cases[] = {
        {"every day: the next day", calendarAt("09:30"), "2026-01-06T08:30:00Z"},
        {"Monday and Wednesday: Wednesday", calendarAt("09:30", {2, 4}), "2026-01-07T08:30:00Z"},
        {"the order of weekdays does not matter", calendarAt("09:30", {4, 2}), "2026-01-07T08:30:00Z"},
        {"the same weekday: a week later", calendarAt("09:30", {2}), "2026-01-12T08:30:00Z"},
        {"numbers that are no weekday are passed over", calendarAt("09:30", {0, 9, 4}), "2026-01-07T08:30:00Z"},
        {"only numbers that are no weekday", calendarAt("09:30", {0, 8}), "none"},
        {"hour 25 is no time", calendarAt("25:00"), "none"},
        {"9h30 is no time", calendarAt("9h30"), "none"},
        {"no time", calendarAt(std::nullopt), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(Scheduling::nextFire(c.trigger, lastFire, now, berlin)), c.expected);
    }
}

TEST(Scheduling, CalendarTimesFollowTheClockChangesOfTheZone)
{
    struct Case {
        const char* what;
        const char* time;
        const char* after;
        const char* expected;
    };
    const Case cases[] = {
        // 2026-03-29: 02:00 CET becomes 03:00 CEST; 02:30 does not exist.
        {"a skipped time moves to the next valid time", "02:30", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
        {"the day after the change is normal again", "02:30", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
        {"a time before the change on its day", "01:30", "2026-03-28T12:00:00Z", "2026-03-29T00:30:00Z"},
        // 2026-10-25: 03:00 CEST becomes 02:00 CET; 02:30 happens twice.
        {"a repeated time takes its first occurrence", "02:30", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
        {"the second occurrence is not a match", "02:30", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
        {"between the occurrences: the next day", "02:30", "2026-10-25T01:00:00Z", "2026-10-26T01:30:00Z"},
        {"winter time after the change", "09:00", "2026-10-25T06:00:00Z", "2026-10-25T08:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // lastFire and now are both the 'after' instant, so the search starts there.
        EXPECT_EQ(text(Scheduling::nextFire(calendarAt(c.time), at(c.after), at(c.after), berlin)), c.expected);
    }
}

TEST(Scheduling, NextCalendarDateIsStrictlyAfterItsStart)
{
    const Date exact = at("2026-01-05T08:30:00Z");
    // A start exactly at 08:30Z gives the next day; half a second earlier gives the same instant.
    EXPECT_EQ(text(Scheduling::nextCalendarDate(exact, 9, 30, {}, berlin)), "2026-01-06T08:30:00Z");
    EXPECT_EQ(text(Scheduling::nextCalendarDate(exact.addingSeconds(-0.5), 9, 30, {}, berlin)),
              "2026-01-05T08:30:00Z");
    // Hour 24 and minute 60 are out of range and give no date.
    EXPECT_EQ(Scheduling::nextCalendarDate(exact, 24, 0, {}, berlin), std::nullopt);
    EXPECT_EQ(Scheduling::nextCalendarDate(exact, 9, 60, {}, berlin), std::nullopt);
    // A start far beyond any calendar date also gives no result.
    EXPECT_EQ(Scheduling::nextCalendarDate(Date{1e300}, 9, 30, {}, berlin), std::nullopt);
}

TEST(Scheduling, ANeverFiredCalendarTriggerIsDueAtTheFirstTickAfterItsTime)
{
    const Trigger trigger = calendarAt("09:30");
    struct Case {
        const char* what;
        const char* now;
        std::optional<Date> previousCheck;
        bool due;
    };
    // With no earlier tick, a tick 10 s after the time is due but one 60 s after is not; with an
    // earlier tick known at 08:29, the 08:31 tick is due because the time fell between the two
    // ticks.
    const Case cases[] = {
        {"a tick ten seconds after the time", "2026-01-05T08:30:10Z", std::nullopt, true},
        {"a tick exactly at the time", "2026-01-05T08:30:00Z", std::nullopt, true},
        {"a tick a minute after, with no earlier tick known", "2026-01-05T08:31:00Z", std::nullopt, false},
        // Ticks do not come exactly every 30 s; the one before is the base.
        {"a late tick after an earlier one before the time", "2026-01-05T08:31:00Z", at("2026-01-05T08:29:00Z"),
         true},
        {"a tick before the time", "2026-01-05T08:29:50Z", at("2026-01-05T08:29:20Z"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Date now = at(c.now);
        std::optional<Date> fire = Scheduling::nextFire(trigger, std::nullopt, now, berlin, c.previousCheck);
        ASSERT_TRUE(fire);
        // A run is due when the returned fire time is not later than now.
        EXPECT_EQ(*fire <= now, c.due) << iso8601UTC(*fire);
    }
}

// Changes the process-wide TZ and restores it before any assertion, since a failing ASSERT would
// return before the restore.
TEST(Scheduling, TheHostCalendarFollowsTheHostTimeZone)
{
    const char* saved = std::getenv("TZ");
    // Copied, because the pointer from getenv may not stay valid after the setenv below.
    std::string previous = saved ? saved : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    std::optional<Date> spring =
        Scheduling::nextFire(calendarAt("02:30"), at("2026-03-28T12:00:00Z"), at("2026-03-28T12:00:00Z"),
                             SchedulingCalendar::host());
    std::optional<Date> autumn =
        Scheduling::nextFire(calendarAt("02:30"), at("2026-10-24T12:00:00Z"), at("2026-10-24T12:00:00Z"),
                             SchedulingCalendar::host());
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // New York is five hours behind UTC in January, so 09:30 there is 14:30Z.
    std::optional<Date> elsewhere =
        Scheduling::nextFire(calendarAt("09:30"), at("2026-01-05T00:00:00Z"), at("2026-01-05T00:00:00Z"),
                             SchedulingCalendar::host());
    // Restores the earlier TZ, or removes TZ if it was not set, and tzset makes the restored value
    // take effect.
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // The same results as the fixed Berlin calendar, so host() follows TZ.
    EXPECT_EQ(text(spring), "2026-03-29T01:00:00Z");
    EXPECT_EQ(text(autumn), "2026-10-25T00:30:00Z");
    EXPECT_EQ(text(elsewhere), "2026-01-05T14:30:00Z");
}

}  // namespace
}  // namespace tallowick
