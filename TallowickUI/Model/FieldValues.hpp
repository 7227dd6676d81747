#pragma once

// How the form controls read and write the text values the dialog model
// keeps: switches as "true"/"false", dates as "yyyy-MM-dd". Dates travel as
// calendar days, never as instants, so a day cannot slip across time zones.

#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

struct CalendarDay {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31

    bool operator==(const CalendarDay&) const = default;
};

class FieldValues {
public:
    // On exactly when the text is "true".
    static bool isOn(std::string_view text) { return text == "true"; }
    static std::string fromSwitch(bool on) { return on ? "true" : "false"; }

    // The day a stored text names, read like any date of a document and
    // taken in the local time zone; none when the text names no date.
    static std::optional<CalendarDay> dayFromText(std::string_view text);

    // The stored form of a day: four-digit year, two-digit month and day.
    static std::string textFromDay(const CalendarDay& day);

    // Today in the local time zone.
    static CalendarDay today();
};

} // namespace tallowick
