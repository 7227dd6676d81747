/*
 * Tests for the JSON reader and writer behind Value. The cases check that key order is kept and
 * duplicate keys are merged, and that the integer and real kinds follow how a number is written.
 * They also check which input is refused, the nesting cap, how dates, bytes and bad UTF-8 are
 * printed, and that a memory bound passed to parseJSON limits the space the parsed values take.
 */
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <string>

#include <malloc.h>

using namespace tallowick;

TEST(ValueJSON, keeps_document_order_and_lets_the_last_duplicate_win_in_place)
{
    // "b" appears twice. The map keeps two entries, with "b" still first but holding the later
    // value 3.
    Value v = parseJSON(R"({"b":1,"a":2,"b":3})");
    const ValueMap& map = *v.getMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->key, "b");
    EXPECT_EQ(*map.find("b")->getInteger(), 3);
    // The printed text shows the merged map in first-seen order, with the duplicate gone.
    EXPECT_EQ(toJSON(v), R"({"b":3,"a":2})");
}

TEST(ValueJSON, keeps_number_kinds_as_written)
{
    struct Case { const char* what; const char* json; Value::Kind kind; };
    // Kind follows the spelling: "30.0" is a real although it is integral, and an integer literal
    // past INT64_MAX becomes a real.
    const Case cases[] = {
        {"positive integer", "7", Value::Kind::integer},
        {"negative integer", "-7", Value::Kind::integer},
        {"integral real", "30.0", Value::Kind::real},
        {"exponent", "1e3", Value::Kind::real},
        {"fraction", "1.5", Value::Kind::real},
        {"beyond int64 is a real that is too big for Int", "9223372036854775808", Value::Kind::real},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value v = parseJSON(c.json);
        EXPECT_EQ(v.kind(), c.kind);
        // Values from parseJSON are tagged with JSON as their origin.
        EXPECT_EQ(v.origin(), Value::Origin::json);
    }
    // Below INT64_MIN the parser gives a real that rounds to INT64_MIN: it
    // must not read as that integer.
    for (const char* beyond : {"9223372036854775808", "-9223372036854775809", "18446744073709551616"})
        EXPECT_TRUE(parseJSON(beyond).isOversizedInteger()) << beyond;
    // This number is written with a fraction, so it is an ordinary real and not flagged as an
    // oversized integer, unlike the same magnitude written without one.
    EXPECT_FALSE(parseJSON("-9223372036854775809.0").isOversizedInteger());
    EXPECT_FALSE(parseJSON("9223372036854775807").isOversizedInteger());
    // The two int64 end points still read as integers, so the oversized check starts only past
    // them.
    EXPECT_EQ(*parseJSON("9223372036854775807").getInteger(), INT64_MAX);
    EXPECT_EQ(*parseJSON("-9223372036854775808").getInteger(), INT64_MIN);
}

TEST(ValueJSON, refuses_what_is_not_json)
{
    // Each text must raise ValueFormatError. "1.5e400" overflows a double, the escaped lone
    // surrogate has no pair, and "{} {}" holds two top-level values.
    const char* cases[] = {
        "",                 // empty
        "{",                // cut short
        "[1,]",             // trailing comma
        "1.5e400",          // does not fit a double
        "\"\\ud800\"",      // lone surrogate
        "\"\xff\"",         // ill-formed UTF-8
        "{} {}",            // two values
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseJSON(text), ValueFormatError);
    }
}

TEST(ValueJSON, caps_nesting_depth)
{
    // Exactly maxDepth nested arrays are allowed, so the cap counts levels inclusively.
    std::string ok(Value::maxDepth, '[');
    ok += std::string(Value::maxDepth, ']');
    EXPECT_NO_THROW(parseJSON(ok));
    // Far deeper input must fail cleanly, not exhaust the stack.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    try {
        parseJSON(deep);
        // Reaching this line means the deep text was accepted, which the test counts as a failure.
        FAIL() << "deep nesting accepted";
    } catch (const ValueFormatError& e) {
        EXPECT_NE(std::string(e.what()).find("nesting too deep"), std::string::npos);
    }
}

TEST(ValueJSON, prints_dates_as_seconds_and_bytes_as_base64)
{
    ValueMap map;
    // Date values print as their number of seconds, and Bytes print as base64 text ("hi" gives
    // "aGk=").
    map.set("when", Date{788918400.0});
    map.set("data", Bytes{'h', 'i'});
    // An integral real prints with ".0", so it reads back as a real and not as an integer.
    map.set("real", 10.0);
    EXPECT_EQ(toJSON(Value(map)), R"({"when":788918400.0,"data":"aGk=","real":10.0})");
}

TEST(ValueJSON, refuses_or_replaces_ill_formed_utf8_when_printing)
{
    Value bad(std::string("a\xff"));
    // By default, ill-formed UTF-8 in a text is refused when printing.
    EXPECT_THROW(toJSON(bad), ValueFormatError);
    // With replaceInvalidUTF8 set, the bad byte is written as U+FFFD (EF BF BD) and the valid "a"
    // is kept.
    EXPECT_EQ(toJSON(bad, {.indent = -1, .replaceInvalidUTF8 = true}), "\"a\xEF\xBF\xBD\"");
}

TEST(ValueJSON, round_trips_every_kind)
{
    const char* text = R"({"n":null,"b":true,"i":-3,"r":2.5,"s":"\u00e9","a":[1,[2]],"m":{"k":{}}})";
    EXPECT_EQ(toJSON(parseJSON(text)), R"({"n":null,"b":true,"i":-3,"r":2.5,"s":"é","a":[1,[2]],"m":{"k":{}}})");
    // With indent 2 the output starts with "{" and a newline, so the first entry is found at
    // offset 1.
    EXPECT_EQ(toJSON(parseJSON(text), {.indent = 2}).find("\n  \"n\": null"), 1u);
}

TEST(Value, refuses_non_finite_numbers)
{
    // A Value cannot hold a non-finite number: construction throws, so such numbers never reach
    // the writers.
    EXPECT_THROW(Value(std::numeric_limits<double>::quiet_NaN()), ValueFormatError);
    EXPECT_THROW(Value(std::numeric_limits<double>::infinity()), ValueFormatError);
    // 2^63 does not fit int64, so an unsigned value at or above it is refused and not wrapped.
    EXPECT_THROW(Value(std::uint64_t(1) << 63), ValueFormatError);
}

TEST(Value, compares_contents_not_origin)
{
    Value fromJSON = parseJSON("[1]");
    Value built(ValueArray{Value(1)});
    // Equality ignores origin: a parsed array equals a built one with the same contents.
    EXPECT_EQ(fromJSON, built);
    // Integer 1 and real 1.0 are different kinds and therefore unequal.
    EXPECT_NE(Value(1), Value(1.0));
}

// A short text can stand for a large tree: what the values would hold is
// counted as they are read, so a bound given in proportion to the text
// stops a hostile shape early and lets ordinary documents through. The
// allocator's own figures show that what is held stays under the bound.
TEST(ValueJSON, bounds_the_memory_its_values_take)
{
    // 1 MiB of text; every bound in the table is eight times the size of its case's text.
    constexpr std::size_t textBytes = 1 << 20;
    // Builds a JSON array by repeating item and a comma until the text reaches textBytes, then
    // adds one last item and the closing text, so the result is valid and just over 1 MiB.
    auto repeated = [&](std::string_view open, std::string_view item, std::string_view close) {
        std::string text(open);
        while (text.size() < textBytes)
            text.append(item).append(",");
        return text.append(item).append(close);
    };
    struct Case {
        std::string name;
        std::string text;
        // Whether parsing must succeed under the eight-times bound (true) or be refused with
        // ValueSizeError (false).
        bool fitsEightTimesItsSize;
    };
    // Tiny items such as "0", "[]" and "{}" cost far more as values than as text, so they exceed
    // the bound. One long string, or maps of several keys, stay under it.
    const Case cases[] = {
        {"numbers", repeated("[", "0", "]"), false},
        {"empty arrays", repeated("[", "[]", "]"), false},
        {"empty maps", repeated("[", "{}", "]"), false},
        {"one long text", "[\"" + std::string(textBytes, 'x') + "\"]", true},
        {"maps of short keys, as a dialog's fields", repeated("[", R"({"ID":"field","Type":"text","Label":"Your name"})", "]"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t bound = 8 * c.text.size();
        // mallinfo2 is glibc's heap report: uordblks is the bytes in use in the arenas and hblkhd
        // the bytes in mmapped blocks. Their sum before and after gives the bytes the parsed value
        // holds.
        const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        try {
            const Value value = parseJSON(c.text, bound);
            const std::size_t held = mallinfo2().uordblks + mallinfo2().hblkhd - before;
            // Parsing succeeded, so this case must be one expected to fit, and the measured heap
            // growth must stay within the bound.
            EXPECT_TRUE(c.fitsEightTimesItsSize);
            EXPECT_LE(held, bound);
        } catch (const ValueSizeError& error) {
            EXPECT_FALSE(c.fitsEightTimesItsSize);
            // The refusal text must state the bound in bytes, so a user can see which limit was
            // hit.
            EXPECT_NE(std::string(error.what()).find("its values take more than " + std::to_string(bound) + " bytes"),
                      std::string::npos)
                << error.what();
        }
    }
    // Without a bound the same text reads.
    EXPECT_NO_THROW(parseJSON(cases[0].text));
}
