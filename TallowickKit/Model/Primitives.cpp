/*
 * Reads and writes the small value types: dates, intervals and colours. Text dates go first
 * through a fixed-position RFC 3339 reader built on civil-calendar day arithmetic, then through
 * the local-time forms. The writer turns a date back into whole-second UTC text with the inverse
 * day arithmetic. Intervals and colours are parsed from text by hand, a number through a
 * whole-text decimal reader and a colour through hex digits, and both readers also take the
 * document's native forms.
 */
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/LocalDates.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tallowick {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads exactly n digits at pos.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n)
{
    // When pos + n runs past the end this gives none instead of reading out of range; callers here
    // ask for 2 or 4 digits, so value cannot overflow.
    if (pos + n > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isLeapYear(std::int64_t y)
{
    // Century years are leap only when divisible by 400: 1900 is not, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(std::int64_t year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month is 1 to 12, indexing the table from 0.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    // Counts years from March so the leap day falls at the end of a year, with January and
    // February in the previous one. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 is exactly 719468, so the result is 0.
    y -= m <= 2;
    // The subtraction makes the division round down for negative years, so each era is a whole
    // block of 400 years (146097 days).
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d)
{
    // Inverse of daysFromCivil: z = 0 comes back as 1970-01-01, with mp counting months from
    // March.
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year after the March-based yoe.
    y = yoe + era * 400 + (m <= 2);
}

// RFC 3339 internet date and time: yyyy-MM-ddTHH:mm:ss[.fraction](Z|±HH:MM).
std::optional<Date> parseInternetDate(std::string_view t)
{
    auto year = digits(t, 0, 4);
    auto month = digits(t, 5, 2);
    auto day = digits(t, 8, 2);
    auto hour = digits(t, 11, 2);
    auto minute = digits(t, 14, 2);
    auto second = digits(t, 17, 2);
    // Each digits call fails when the text is too short, and the || stops before any separator is
    // indexed, so t[4] to t[16] are read only when the text has at least 19 characters.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
        t[13] != ':' || t[16] != ':')
        return std::nullopt;
    // The short-circuit checks the month before daysInMonth sees it; the day must exist in that
    // year (February 29 only in leap years), and a second of 60 is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 59)
        return std::nullopt;
    std::size_t pos = 19;
    double fraction = 0;
    // Fractional seconds may have any number of digits: "0." plus the digits is read as a double,
    // so ".25" adds 0.25.
    if (pos < t.size() && t[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < t.size() && isDigit(t[pos]))
            ++pos;
        if (pos == start)
            return std::nullopt;
        std::string digitsText = "0.";
        digitsText.append(t.substr(start, pos - start));
        std::from_chars(digitsText.data(), digitsText.data() + digitsText.size(), fraction);
    }
    // A zone is required; text without one is left to the local forms in FlexibleDate::parse.
    if (pos >= t.size())
        return std::nullopt;
    int offsetSeconds = 0;
    // Only an upper-case "Z" counts.
    if (t[pos] == 'Z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        auto offHour = digits(t, pos + 1, 2);
        auto offMinute = digits(t, pos + 4, 2);
        if (!offHour || !offMinute || t[pos + 3] != ':' || *offHour > 23 || *offMinute > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted:
        // "2025-03-01T10:30:00+02:00" gives offsetSeconds 7200 and the instant 08:30 UTC.
        offsetSeconds = (*offHour * 3600 + *offMinute * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text fail.
    if (pos != t.size())
        return std::nullopt;
    std::int64_t days = daysFromCivil(*year, *month, *day);
    double unix = static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds);
    return Date::fromUnixTime(unix + fraction);
}

// A decimal number as a whole text, with an optional sign; finite only.
std::optional<double> parseNumber(std::string_view text)
{
    std::string_view digitsPart = text;
    bool negative = false;
    // std::from_chars takes no leading "+", so the sign is handled here, and the rest must not
    // start with another sign: "+5" and "-5" read, "--5" and "+-5" do not.
    if (!digitsPart.empty() && (digitsPart.front() == '+' || digitsPart.front() == '-')) {
        negative = digitsPart.front() == '-';
        digitsPart.remove_prefix(1);
    }
    if (digitsPart.empty() || digitsPart.front() == '+' || digitsPart.front() == '-')
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(digitsPart.data(), digitsPart.data() + digitsPart.size(), value);
    // The number must use the whole text, so "5x" and " 5" are refused; infinities and NaN are
    // refused too.
    if (ec != std::errc() || end != digitsPart.data() + digitsPart.size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Date> FlexibleDate::parse(std::string_view text)
{
    // Forms are tried in order and the first that reads the whole text wins; only this first form
    // carries a zone.
    if (std::optional<Date> date = parseInternetDate(text))
        return date;
    for (const char* pattern : {"yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm"}) {
        if (std::optional<Date> date = parseLocalPattern(text, pattern))
            return date;
    }
    return parseLocalDay(text);
}

FlexibleDate readFlexibleDate(const Reader& in)
{
    if (in.isString()) {
        std::string text = in.readString();
        if (std::optional<Date> date = FlexibleDate::parse(text))
            return FlexibleDate(*date);
        in.fail("Invalid ISO-8601 date '" + text + "'");
    }
    return FlexibleDate(in.readDate());
}

std::string iso8601UTC(Date date)
{
    // Floor drops any fraction toward the earlier second, so -0.5 becomes -1.
    double unix = std::floor(date.unixTime());
    // Years 1 to 9999, the range the text form can hold.
    constexpr double first = -62135596800.0;
    constexpr double last = 253402300799.0;
    // Written as a negated range test so that NaN, which compares false both ways, is refused as
    // well.
    if (!(unix >= first && unix <= last))
        throw ValueFormatError("Date out of range for ISO-8601: ", std::to_string(date.secondsSinceReference));
    auto total = static_cast<std::int64_t>(unix);
    // Floor division for negative totals: -1 gives days -1 and secondsOfDay 86399, which prints
    // 1969-12-31T23:59:59Z.
    std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    std::int64_t secondsOfDay = total - days * 86400;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(year), month, day,
                  static_cast<int>(secondsOfDay / 3600), static_cast<int>(secondsOfDay / 60 % 60),
                  static_cast<int>(secondsOfDay % 60));
    return buffer;
}

Value writeFlexibleDate(const FlexibleDate& date)
{
    return Value(iso8601UTC(date.date));
}

std::optional<double> Interval::parse(std::string_view raw)
{
    std::string text(trimSpacesAndTabs(raw));
    // Only ASCII letters are lower-cased, which is all the unit letters need.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (text.empty())
        return std::nullopt;
    double multiplier = 0;
    // The last character picks the unit; with no unit letter the whole text below counts as
    // seconds, so "90" is 90 and "30m" is 1800.
    switch (text.back()) {
    case 's': multiplier = 1; break;
    case 'm': multiplier = 60; break;
    case 'h': multiplier = 3600; break;
    case 'd': multiplier = 86400; break;
    case 'w': multiplier = 604800; break;
    default: break;
    }
    if (multiplier != 0) {
        if (std::optional<double> number = parseNumber(std::string_view(text).substr(0, text.size() - 1))) {
            double seconds = *number * multiplier;
            // A finite count can overflow once multiplied, as with a huge number of weeks; that
            // case falls to the unit-less read below, which then fails on the letter.
            if (std::isfinite(seconds))
                return seconds;
        }
    }
    return parseNumber(text);
}

Interval readInterval(const Reader& in)
{
    // A number in the document is already seconds and skips the unit parser.
    if (in.value().isNumber())
        return Interval{in.readDouble()};
    std::string text = in.readString();
    if (std::optional<double> seconds = Interval::parse(text))
        return Interval{*seconds};
    in.fail("Invalid interval '" + text + "' (use e.g. 30m, 4h, 2d)");
}

Value writeInterval(const Interval& interval)
{
    return Value(interval.seconds);
}

std::optional<std::array<double, 4>> ColorSpec::rgba(std::string_view raw)
{
    std::string_view text = trimSpacesAndTabs(raw);
    // After trimming, the "#" is optional, so "FF8000" and "#FF8000" are the same colour.
    if (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8)
        return std::nullopt;
    std::string_view hex = text;
    bool negative = false;
    if (hex.front() == '+' || hex.front() == '-') {
        negative = hex.front() == '-';
        hex.remove_prefix(1);
    }
    std::uint64_t number = 0;
    for (char c : hex) {
        int d = hexDigit(c);
        if (d < 0)
            return std::nullopt;
        number = number * 16 + static_cast<std::uint64_t>(d);
    }
    if (negative && number != 0)
        return std::nullopt;
    // Each channel is one byte scaled to 0...1: "#FF8000" gives 1, 128/255 (about 0.502), 0, and
    // an alpha of 1.
    auto byte = [&](int shift) { return static_cast<double>((number >> shift) & 0xFF) / 255.0; };
    if (text.size() == 6)
        return std::array<double, 4>{byte(16), byte(8), byte(0), 1.0};
    // Eight digits put alpha in the last byte: "#00000080" has alpha 128/255.
    return std::array<double, 4>{byte(24), byte(16), byte(8), byte(0)};
}

constexpr std::string_view colorKeyNames[] = {"Light", "Dark"};
constinit const RecordKeys colorKeys{"Color", colorKeyNames};

ColorSpec readColorSpec(const Reader& in)
{
    // A bare text is the light colour alone, with no dark variant.
    if (in.isString())
        return ColorSpec{in.readString(), std::nullopt};
    KeyedReader map = in.keyed(colorKeys);
    ColorSpec color;
    // "Light" is required in the map form; "Dark" may be absent.
    color.light = map.string("Light");
    color.dark = map.stringIfPresent("Dark");
    return color;
}

Value writeColorSpec(const ColorSpec& color)
{
    // With no dark variant the bare text is written, which readColorSpec reads back as the same
    // value.
    if (!color.dark)
        return Value(color.light);
    KeyedWriter out;
    out.set("Light", color.light);
    out.set("Dark", *color.dark);
    return std::move(out).done();
}

}  // namespace tallowick
