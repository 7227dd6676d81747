#pragma once

// Dates written in the host's wall-clock time, read with ICU's calendar.
// They live apart from the other small value types because ICU's date
// formats and calendars bring most of its code with them: the command-line
// tool, which starts at every call of a script, links its own versions of
// these two functions, which open Debian's shared ICU only when a document
// holds such a date (tallowick_cli/SharedICUDates.cpp).

#include "TallowickKit/Model/Date.hpp"

#include <optional>
#include <string_view>

namespace tallowick {

// A fixed pattern such as "yyyy-MM-dd'T'HH:mm" in the process's current time
// zone, read strictly and to the end.
std::optional<Date> parseLocalPattern(std::string_view text, const char* pattern);

// "yyyy-MM-dd" in the process's current time zone: the day's first instant.
// That is midnight, unless the clocks skip midnight on that day (Santiago,
// Havana, Beirut move them at 00:00); then it is the end of the gap.
std::optional<Date> parseLocalDay(std::string_view text);

}  // namespace tallowick
