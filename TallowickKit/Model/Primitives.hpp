#pragma once

// Small value types of configuration documents: points in time typed in
// several ISO-8601 forms, durations such as "30m", and colours with an
// optional dark variant. Each has a forgiving reader and a writer whose
// single canonical form the reader accepts again.

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

struct FlexibleDate {
    Date date;

    FlexibleDate() = default;
    explicit FlexibleDate(Date d) : date(d) {}

    // The first form that reads the whole text: RFC 3339 with "Z" or an
    // offset (with or without fractional seconds), then in the local time
    // zone "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd". A day
    // stands for its first instant: midnight, or the end of the gap when the
    // clocks skip midnight; a time of day that the clocks skip names nothing.
    // The text is not trimmed.
    static std::optional<Date> parse(std::string_view text);

    auto operator<=>(const FlexibleDate&) const = default;
    bool operator==(const FlexibleDate&) const = default;
};

// Text through FlexibleDate::parse, else a native date (a JSON number counts
// as seconds since 2001). Fails with "Invalid ISO-8601 date '<text>'".
FlexibleDate readFlexibleDate(const Reader& in);
// ISO-8601 in UTC, whole seconds: "2025-03-01T08:30:00Z". Throws
// ValueFormatError for a year outside 1...9999.
Value writeFlexibleDate(const FlexibleDate& date);
// The text form alone, as the writer produces it.
std::string iso8601UTC(Date date);

struct Interval {
    double seconds = 0;

    // Trimmed of spaces and tabs and lower-cased: a number with an optional
    // unit s, m, h, d or w ("1.5h" is 5400). Nothing for anything else.
    static std::optional<double> parse(std::string_view text);

    bool operator==(const Interval&) const = default;
};

// A number as seconds, or text through Interval::parse. Fails with
// "Invalid interval '<text>' (use e.g. 30m, 4h, 2d)".
Interval readInterval(const Reader& in);
// Always a number.
Value writeInterval(const Interval& interval);

struct ColorSpec {
    std::string light;
    std::optional<std::string> dark;

    // "#RRGGBB" or "#RRGGBBAA" (the "#" optional, spaces and tabs around
    // ignored) as red, green, blue and alpha in 0...1; nothing otherwise.
    static std::optional<std::array<double, 4>> rgba(std::string_view text);

    bool operator==(const ColorSpec&) const = default;
};

// The document keys readColorSpec reads.
extern const RecordKeys colorKeys;
// A bare text (light only) or a map with "Light" (required) and "Dark".
ColorSpec readColorSpec(const Reader& in);
// A bare text when there is no dark colour, else "Light" then "Dark".
Value writeColorSpec(const ColorSpec& color);

}  // namespace tallowick

template <>
struct std::hash<tallowick::FlexibleDate> {
    std::size_t operator()(const tallowick::FlexibleDate& d) const noexcept
    {
        return std::hash<double>()(d.date.secondsSinceReference);
    }
};

template <>
struct std::hash<tallowick::Interval> {
    std::size_t operator()(const tallowick::Interval& i) const noexcept { return std::hash<double>()(i.seconds); }
};

template <>
struct std::hash<tallowick::ColorSpec> {
    std::size_t operator()(const tallowick::ColorSpec& c) const noexcept
    {
        std::size_t h = std::hash<std::string>()(c.light);
        return h * 31 + (c.dark ? std::hash<std::string>()(*c.dark) : 0x51);
    }
};
