/*
 * Tests FieldValues' text forms for switches and for calendar days. TimeZone sets TZ for one scope
 * and restores it afterwards. That lets plain "YYYY-MM-DD" text be checked under several zones,
 * including days whose midnight is skipped, while date-times with a UTC offset are read in the
 * local zone.
 */
#include "TallowickUI/Model/FieldValues.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tallowick {
namespace {

// Runs a check in a given time zone and restores the previous one.
class TimeZone {
public:
    // Saves any existing TZ before replacing it; tzset makes the C library reread the zone.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts TZ back, or removes it if none was set, and calls tzset again so later tests see the
    // old zone.
    ~TimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Stays empty when TZ was unset, so the destructor unsets rather than setting an empty zone.
    std::optional<std::string> previous_;
};

TEST(FieldValues, SwitchesAreOnOnlyForTrue) {
    EXPECT_TRUE(FieldValues::isOn("true"));
    // Only the exact lowercase "true" counts as on; other spellings, "1" and the empty text do
    // not.
    for (const char* text : {"TRUE", "True", "yes", "1", "", "false"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(FieldValues::isOn(text));
    }
    EXPECT_EQ(FieldValues::fromSwitch(true), "true");
    EXPECT_EQ(FieldValues::fromSwitch(false), "false");
}

TEST(FieldValues, StoredDaysNameTheSameDayInEveryZone) {
    // Zones on both sides of the date line must give the same calendar day for a stored plain day,
    // both read and written.
    for (const char* zone : {"UTC", "America/Los_Angeles", "Pacific/Kiritimati", "Europe/Berlin", "Pacific/Pago_Pago"}) {
        SCOPED_TRACE(zone);
        TimeZone tz(zone);
        EXPECT_EQ(FieldValues::dayFromText("2026-03-15"), (CalendarDay{2026, 3, 15}));
        EXPECT_EQ(FieldValues::textFromDay({2026, 3, 16}), "2026-03-16");
        EXPECT_EQ(FieldValues::dayFromText(FieldValues::textFromDay({2026, 12, 31})), (CalendarDay{2026, 12, 31}));
    }
}

TEST(FieldValues, ADayWithoutAMidnightIsStillThatDay) {
    // The clocks go from 00:00 straight to 01:00 on these days.
    struct Case { const char* zone; const char* text; CalendarDay day; };
    const Case cases[] = {
        {"America/Santiago", "2026-09-06", {2026, 9, 6}},
        {"America/Havana", "2026-03-08", {2026, 3, 8}},
        {"Asia/Beirut", "2026-03-29", {2026, 3, 29}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        TimeZone tz(c.zone);
        EXPECT_EQ(FieldValues::dayFromText(c.text), c.day);
        EXPECT_EQ(FieldValues::dayFromText(FieldValues::textFromDay(c.day)), c.day);
    }
}

TEST(FieldValues, ReadsOtherDateFormsInTheLocalZone) {
    TimeZone tz("America/New_York");
    // Late evening UTC is still the afternoon of the same day in New York...
    EXPECT_EQ(FieldValues::dayFromText("2026-03-15T20:00:00Z"), (CalendarDay{2026, 3, 15}));
    // ...and just after midnight UTC is the previous day there.
    EXPECT_EQ(FieldValues::dayFromText("2026-03-16T01:00:00Z"), (CalendarDay{2026, 3, 15}));
    // A date-time without an offset is taken as local time on that same day.
    EXPECT_EQ(FieldValues::dayFromText("2026-03-15T09:30"), (CalendarDay{2026, 3, 15}));
}

TEST(FieldValues, TextThatNamesNoDateGivesNone) {
    // An impossible date such as 30 February gives none rather than rolling over, and day-first
    // dotted dates are not read.
    for (const char* text : {"", "tomorrow", "2026-02-30", "15.03.2026"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(FieldValues::dayFromText(text));
    }
}

} // namespace
} // namespace tallowick
