/*
 * Tests the primitive values of the configuration records: flexible dates, intervals and colour
 * specifications. Each is checked through its text parser, its reader from a parsed Value and its
 * writer back to a Value. Dates are seconds from the instant that the zero case of the first test
 * names, so the constants below are on that scale. Forms without a zone depend on the process time
 * zone, so those tests wrap each case in a ScopedTimeZone, which sets TZ and puts it back at the
 * end of the scope.
 */
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

using namespace tallowick;

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    // Saves any current TZ before overwriting it. tzset makes the C library read the variable
    // again; without it, local-time conversions keep the old zone.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores TZ, or removes it if it was unset, and calls tzset again so later tests see the
    // original zone.
    ~ScopedTimeZone()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

using tallowick::testing::decodingError;

// 2025-03-01T08:30:00Z
constexpr double march1At0830Z = 762510600.0;
// Midnight UTC of the same day: 30600 seconds (8.5 hours) before march1At0830Z.
constexpr double march1Midnight = 762480000.0;

}  // namespace

TEST(FlexibleDate, reads_internet_dates_with_zone_designators)
{
    struct Case { const char* text; double expected; };
    // Offsets are subtracted to reach UTC, so 10:30 at +02:00 and 03:30 at -05:00 are both 08:30Z.
    // The leap-day case lies 307 days before zero: one day for the leap day plus 306 for the ten
    // months after it.
    const Case cases[] = {
        {"2025-03-01T08:30:00Z", march1At0830Z},
        {"2025-03-01T10:30:00+02:00", march1At0830Z},
        {"2025-03-01T03:30:00-05:00", march1At0830Z},
        {"2025-03-01T08:30:00.250Z", march1At0830Z + 0.25},
        {"2000-02-29T00:00:00Z", -86400.0 * 307},
        {"2001-01-01T00:00:00Z", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FlexibleDate::parse(c.text), Date{c.expected});
    }
}

TEST(FlexibleDate, reads_forms_without_a_zone_in_the_local_time_zone)
{
    struct Zone { const char* tz; double offsetHours; };
    for (Zone zone : {Zone{"Europe/Berlin", 1}, Zone{"America/New_York", -5}, Zone{"UTC", 0}}) {
        SCOPED_TRACE(zone.tz);
        ScopedTimeZone scoped(zone.tz);
        // An offset east of UTC moves the instant earlier. With offset 1, local 09:30 is
        // march1Midnight + 34200 - 3600, which is 08:30Z.
        double shift = -zone.offsetHours * 3600;
        EXPECT_EQ(FlexibleDate::parse("2025-03-01T09:30"), Date{march1Midnight + 9.5 * 3600 + shift});
        EXPECT_EQ(FlexibleDate::parse("2025-03-01T09:30:15"), Date{march1Midnight + 9.5 * 3600 + 15 + shift});
        EXPECT_EQ(FlexibleDate::parse("2025-03-01"), Date{march1Midnight + shift});
    }
}

TEST(FlexibleDate, a_day_whose_midnight_the_clocks_skip_starts_at_the_end_of_the_gap)
{
    struct Case { const char* tz; const char* day; const char* firstInstant; };
    // Each firstInstant is the first UTC instant after the day's skipped local midnight. A bare
    // day therefore parses to the end of the gap rather than to no value.
    const Case cases[] = {
        {"America/Santiago", "2026-09-06", "2026-09-06T04:00:00Z"},
        {"America/Havana", "2026-03-08", "2026-03-08T05:00:00Z"},
        {"Asia/Beirut", "2026-03-29", "2026-03-28T22:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTimeZone scoped(c.tz);
        EXPECT_EQ(FlexibleDate::parse(c.day), FlexibleDate::parse(c.firstInstant));
        // A time inside the gap still names nothing.
        EXPECT_FALSE(FlexibleDate::parse(std::string(c.day) + "T00:30").has_value());
    }
}

TEST(FlexibleDate, rejects_other_forms)
{
    ScopedTimeZone scoped("Europe/Berlin");
    const char* cases[] = {
        "01.03.2025",
        "2025-02-30",                 // no such day
        "2025-03-01T08:30:00",        // fine locally...
        "2025-03-01T25:00:00Z",
        "2025-03-01T08:30:00+0200",   // offset without colon
        "2025-03-01T08:30:00.Z",
        "2025-03-01T08:30Zjunk",
        "2025-03-30T02:30",           // skipped by the clocks going forward
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Without a zone this text is read in the scoped local time, so it parses. Every other
        // case must give none.
        if (std::string_view(text) == "2025-03-01T08:30:00")
            EXPECT_TRUE(FlexibleDate::parse(text).has_value());
        else
            EXPECT_FALSE(FlexibleDate::parse(text).has_value());
    }
}

TEST(FlexibleDate, reader_takes_text_or_native_dates_and_writer_writes_utc)
{
    // B is a plain number, read as seconds on the date scale. C fails text parsing, and D is
    // neither a text nor a number, so the two give different errors.
    Value doc = parseJSON(R"({"A":"2025-03-01T10:30:00+02:00","B":762510600,"C":"01.03.2025","D":true})");
    KeyedReader in = Reader(doc).keyed();
    EXPECT_EQ(in.read("A", readFlexibleDate).date, Date{march1At0830Z});
    EXPECT_EQ(in.read("B", readFlexibleDate).date, Date{march1At0830Z});
    EXPECT_EQ(decodingError([&] { in.read("C", readFlexibleDate); }), "C: Invalid ISO-8601 date '01.03.2025'");
    EXPECT_EQ(decodingError([&] { in.read("D", readFlexibleDate); }), "D: expected Date");

    // Sub-second parts are not written; the second survives.
    FlexibleDate written(Date{march1At0830Z + 0.75});
    EXPECT_EQ(writeFlexibleDate(written), Value("2025-03-01T08:30:00Z"));
    EXPECT_EQ(readFlexibleDate(Reader(writeFlexibleDate(written))).date, Date{march1At0830Z});
    // Half a second before zero lies in the last second of the day before, so the written second
    // is the one that contains the instant.
    EXPECT_EQ(iso8601UTC(Date{-0.5}), "2000-12-31T23:59:59Z");
    // An instant this far out has no writable year, so formatting throws instead of returning
    // text.
    EXPECT_THROW(iso8601UTC(Date{1e300}), ValueFormatError);

    // A property-list date element is used directly; a number is not a date there.
    Value plist = parsePlist(toPlist(Value(ValueMap{{"A", Value(Date{march1At0830Z})}, {"B", Value(5)}}),
                                     PlistFormat::xml));
    EXPECT_EQ(Reader(plist).keyed().read("A", readFlexibleDate).date, Date{march1At0830Z});
    EXPECT_EQ(decodingError([&] { Reader(plist).keyed().read("B", readFlexibleDate); }), "B: expected Date");
}

TEST(Interval, parses_numbers_with_units)
{
    struct Case { const char* text; std::optional<double> seconds; };
    // The units s, m, h, d and w multiply by 1, 60, 3600, 86400 and 604800, and no unit means
    // seconds. Spaces and tabs around the text are trimmed, but a space between the number and the
    // unit is rejected. 1e308 × 604800 exceeds the largest double, so 1e308w is rejected like
    // infm.
    const Case cases[] = {
        {"90", 90},
        {" 1.5H ", 5400},
        {"\t2d", 172800},
        {"1w", 604800},
        {"0", 0},
        {"-5m", -300},
        {"30s", 30},
        {"+2h", 7200},
        {"1e1m", 600},
        {"30 m", std::nullopt},
        {"10x", std::nullopt},
        {"m", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"30m\n", std::nullopt},  // line breaks are not trimmed
        {"infm", std::nullopt},
        {"nan", std::nullopt},
        {"1e308w", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Interval::parse(c.text), c.seconds);
    }
}

TEST(Interval, reads_numbers_or_texts_and_always_writes_a_number)
{
    // Numbers are taken as seconds unchanged, and only texts go through Interval::parse. So C
    // fails on its inner space, while D, a bool, fails as the wrong type.
    Value doc = parseJSON(R"({"A":90,"B":"30m","C":" 30 m","D":true,"E":2.5})");
    KeyedReader in = Reader(doc).keyed();
    EXPECT_EQ(in.read("A", readInterval).seconds, 90);
    EXPECT_EQ(in.read("E", readInterval).seconds, 2.5);
    Interval fromText = in.read("B", readInterval);
    EXPECT_EQ(fromText.seconds, 1800);
    EXPECT_EQ(writeInterval(fromText), Value(1800.0));
    EXPECT_EQ(decodingError([&] { in.read("C", readInterval); }),
              "C: Invalid interval ' 30 m' (use e.g. 30m, 4h, 2d)");
    EXPECT_EQ(decodingError([&] { in.read("D", readInterval); }), "D: expected String");
}

TEST(ColorSpec, rgba_reads_six_or_eight_hex_digits)
{
    using RGBA = std::array<double, 4>;
    struct Case { const char* text; std::optional<RGBA> rgba; };
    // Each hex pair is divided by 255: 0x33 = 51 gives 0.2, 0x66 = 102 gives 0.4, 0x99 = 153 gives
    // 0.6, and alpha 0x80 = 128 gives 128/255. Without an alpha pair, alpha is 1.
    const Case cases[] = {
        {"#336699", RGBA{0.2, 0.4, 0.6, 1}},
        {"33669980", RGBA{0.2, 0.4, 0.6, 128.0 / 255}},
        {" #FFFFFF ", RGBA{1, 1, 1, 1}},
        {"#ffffff", RGBA{1, 1, 1, 1}},
        {"+33669", RGBA{0x03 / 255.0, 0x36 / 255.0, 0x69 / 255.0, 1}},  // the sign counts toward the length
        {"-00000", RGBA{0, 0, 0, 1}},
        {"-00001", std::nullopt},
        {"#FFF", std::nullopt},
        {"##336699", std::nullopt},
        {"3366991", std::nullopt},
        {"red", std::nullopt},
        {"0x3366", std::nullopt},
        {"33 669", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<RGBA> got = ColorSpec::rgba(c.text);
        // ASSERT ends a case whose presence differs, before the loop dereferences an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.rgba.has_value());
        if (got) {
            // Compared within a few ulps, so the check does not depend on how rgba divides by 255.
            for (int i = 0; i < 4; ++i)
                EXPECT_DOUBLE_EQ((*got)[i], (*c.rgba)[i]);
        }
    }
}

TEST(ColorSpec, reads_and_writes_both_forms)
{
    // A bare string reads as the light colour with no dark one, and it is written back as the same
    // bare string.
    Value bare("#336699");
    ColorSpec color = readColorSpec(Reader(bare));
    EXPECT_EQ(color, (ColorSpec{"#336699", std::nullopt}));
    EXPECT_EQ(writeColorSpec(color), bare);

    Value pair = parseJSON(R"({"Light":"#FFFFFF","Dark":"#000000"})");
    ColorSpec both = readColorSpec(Reader(pair));
    EXPECT_EQ(both, (ColorSpec{"#FFFFFF", "#000000"}));
    EXPECT_EQ(toJSON(writeColorSpec(both)), R"({"Light":"#FFFFFF","Dark":"#000000"})");

    Value doc = parseJSON(R"({"C":{"Dark":"#000000"},"N":5})");
    // A map without Light fails with the path to the missing key, and a number is neither accepted
    // form.
    EXPECT_EQ(decodingError([&] { Reader(doc).keyed().read("C", readColorSpec); }), "C.Light: required key missing");
    EXPECT_EQ(decodingError([&] { Reader(doc).keyed().read("N", readColorSpec); }), "N: expected Dictionary");
}

TEST(Primitives, equal_values_hash_alike)
{
    EXPECT_EQ(std::hash<FlexibleDate>()(FlexibleDate(Date{1})), std::hash<FlexibleDate>()(FlexibleDate(Date{1})));
    EXPECT_LT(FlexibleDate(Date{1}), FlexibleDate(Date{2}));
    EXPECT_EQ(std::hash<Interval>()(Interval{60}), std::hash<Interval>()(*Interval::parse("1m") ? Interval{60} : Interval{}));
    EXPECT_EQ(std::hash<ColorSpec>()(ColorSpec{"#fff", std::nullopt}), std::hash<ColorSpec>()(ColorSpec{"#fff", std::nullopt}));
    // Equality covers the dark part, so a missing dark colour and a present one differ.
    EXPECT_NE(ColorSpec({"#fff", std::nullopt}), ColorSpec({"#fff", "#fff"}));
}
