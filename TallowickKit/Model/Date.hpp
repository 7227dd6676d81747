#pragma once

#include <chrono>
#include <compare>
#include <cmath>

namespace tallowick {

// A point in time as seconds since 2001-01-01T00:00:00Z, the reference date of
// every date this system stores or sends (a JSON date number is this value).
struct Date {
    double secondsSinceReference = 0;

    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double unixOffset = 978307200.0;

    static constexpr Date fromUnixTime(double seconds) { return Date{seconds - unixOffset}; }
    constexpr double unixTime() const { return secondsSinceReference + unixOffset; }

    static Date fromTimePoint(std::chrono::system_clock::time_point tp)
    {
        auto since = std::chrono::duration<double>(tp.time_since_epoch()).count();
        return fromUnixTime(since);
    }

    constexpr Date addingSeconds(double seconds) const { return Date{secondsSinceReference + seconds}; }
    constexpr double secondsSince(Date other) const { return secondsSinceReference - other.secondsSinceReference; }

    constexpr auto operator<=>(const Date&) const = default;
};

}  // namespace tallowick
