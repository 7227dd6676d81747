/*
 * Tests for reading and writing property lists in XML and binary form through parsePlist and
 * toPlist. Helper functions assemble binary plists byte by byte: big-endian integers, an object
 * table, an offset table and the trailer, plus container, date and wide-integer objects. The tests
 * then check that malformed or hostile files are refused with a named reason before libplist
 * handles them. The remaining tests cover exact reading of leaves, strict number and date parsing,
 * round trips in both formats, limits on element counts and nesting, and which duplicate key wins.
 */
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using namespace tallowick;
using namespace std::string_literals;

namespace {

// Wraps the body in the standard XML plist prolog, DOCTYPE and plist element.
std::string xmlPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" + body + "</plist>\n";
}

// Writes the low `size` bytes of value, most significant first. For example, bigEndian(258, 2)
// gives the bytes 0x01 0x02, and higher bytes of value are dropped.
std::string bigEndian(std::uint64_t value, int size)
{
    std::string out;
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift & 0xFF);
    return out;
}

// A binary property list of the given encoded objects, with 4-byte offsets
// and references; the first object is the top.
std::string binaryPlist(const std::vector<std::string>& objects)
{
    // Objects follow the header in the order given, and each object's start is recorded for the
    // offset table.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    // The offset table starts right after the last object, and its position goes into the trailer.
    std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        out += bigEndian(offset, 4);
    // The trailer starts with six unused bytes, then the offset size and the reference size, both
    // 4.
    out += std::string(6, '\0') + '\x04' + '\x04';
    // The trailer ends with the object count, the top object index 0, and the offset table's
    // position, each in 8 bytes.
    out += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return out;
}

// A container object: marker type (0xA array, 0xD dictionary) and references.
std::string container(unsigned type, const std::vector<std::uint32_t>& refs)
{
    // A dictionary's refs list all keys first and then all values, so its count is the number of
    // pairs. For example, {1, 2} has count 1, with key object 1 and value object 2.
    std::size_t count = type == 0xD ? refs.size() / 2 : refs.size();
    std::string out;
    // A count under 15 fits in the marker's low nibble. Larger counts set the nibble to 0xF and
    // follow it with an integer object holding the count in 4 bytes.
    if (count < 15) {
        out += static_cast<char>(type << 4 | count);
    } else {
        out += static_cast<char>(type << 4 | 0xF);
        out += '\x12' + bigEndian(count, 4);
    }
    for (std::uint32_t ref : refs)
        out += bigEndian(ref, 4);
    return out;
}

// A dictionary of one key and one value, both given as encoded objects.
std::string oneEntry(const std::string& key, const std::string& value)
{
    // Object 0 is the dictionary, object 1 its key and object 2 its value.
    return binaryPlist({container(0xD, {1, 2}), key, value});
}

// A date object (marker 0x33) holding seconds since 2001 as a big-endian double.
std::string dateObject(double seconds)
{
    // bit_cast copies the double's bits unchanged, so NaN and negative values reach the file
    // exactly as given.
    return "\x33" + bigEndian(std::bit_cast<std::uint64_t>(seconds), 8);
}

// A 16-byte integer object (marker 0x14) from its high and low halves.
std::string wideInteger(std::uint64_t high, std::uint64_t low)
{
    return "\x14" + bigEndian(high, 8) + bigEndian(low, 8);
}

std::string bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

// Returns the error text parsePlist raises, or "accepted" if it parses, so each case can compare
// the whole message.
std::string refusal(const std::string& input)
{
    try {
        parsePlist(input);
    } catch (const ValueFormatError& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace

TEST(ValuePlist, refuses_hostile_binary_files_before_libplist_reads_them)
{
    // Each of these once aborted inside libplist, read silently wrong, or
    // is a shape the reader already guards; each must fail with a clear text.
    std::vector<std::string> doubling;
    // Array i holds two references to array i+1. The 40 levels share objects, so fully expanded
    // the last object would appear 2^40 times.
    for (std::uint32_t i = 0; i < 40; ++i)
        doubling.push_back(container(0xA, {i + 1, i + 1}));
    doubling.push_back("\x09");
    std::vector<std::string> chain;
    // 1000 arrays, each holding only the next, ending in a leaf: far past the nesting cap.
    for (std::uint32_t i = 0; i < 1000; ++i)
        chain.push_back(container(0xA, {i + 1}));
    chain.push_back("\x08");
    std::string badTrailer = binaryPlist({"\x09"});
    // The offset-size byte sits 26 bytes from the end of the 32-byte trailer, after its six unused
    // bytes; setting it to 0 makes the offsets unreadable.
    badTrailer[badTrailer.size() - 26] = 0;  // offset size 0

    struct Case {
        const char* what;
        std::string input;
        const char* error;
    };
    // Each row gives the input and the reason the refusal must name. Texts with NUL, bad UTF-8 or
    // UTF-16, integers outside int64, non-finite reals, dates outside the range libplist can hold,
    // wrong object sizes, unknown or unsupported objects, and bad references are all refused. So
    // are sharing that would expand too far, nesting past the cap, and an array that holds itself.
    const Case cases[] = {
        // libplist asserts on a UTF-16 key holding U+0000 (an abort, not an error).
        {"UTF-16 key holding NUL", oneEntry(bytes({0x63, 0, 'a', 0, 0, 0, 'b'}), "\x09"), "text holds NUL"},
        {"ASCII key holding NUL", oneEntry("\x5AWork\0flows"s, "\x09"), "text holds NUL"},
        {"ASCII string holding NUL", oneEntry("\x51k", "\x53" "a\0b"s), "text holds NUL"},
        {"UTF-16 string holding NUL", oneEntry("\x51k", bytes({0x62, 0, 'a', 0, 0})), "text holds NUL"},
        {"key not UTF-8", oneEntry("\x51\xba", "\x09"), "text is not UTF-8"},
        {"string not UTF-8", oneEntry("\x51k", "\x52\xc3\x28"), "text is not UTF-8"},
        {"overlong UTF-8 key", oneEntry("\x52\xc0\xaf", "\x09"), "text is not UTF-8"},
        {"lone lead surrogate", oneEntry("\x51k", bytes({0x62, 0xD8, 0x3D, 0, 'a'})), "text is not UTF-16"},
        {"lone trail surrogate", oneEntry("\x51k", bytes({0x61, 0xDE, 0x00})), "text is not UTF-16"},
        {"lead surrogate at the end", oneEntry(bytes({0x62, 0, 'a', 0xD8, 0x3D}), "\x09"), "text is not UTF-16"},
        {"two lead surrogates", oneEntry("\x51k", bytes({0x62, 0xD8, 0x3D, 0xD8, 0x3D})), "text is not UTF-16"},
        {"text past the offset table", binaryPlist({"\x5F\x10\x7F" "abc"}), "unreadable"},
        {"128-bit integer beyond 64 bits", binaryPlist({wideInteger(1, 0)}), "integer out of range"},
        {"unsigned 64-bit maximum", binaryPlist({wideInteger(0, UINT64_MAX)}), "integer out of range"},
        {"128-bit negative beyond 64 bits", binaryPlist({wideInteger(UINT64_MAX, 1)}), "integer out of range"},
        {"integer of 32 bytes", binaryPlist({"\x15" + std::string(32, '\0')}), "unreadable"},
        {"real of 2 bytes", binaryPlist({"\x21\0\0"s}), "unreadable"},
        {"real not a number", binaryPlist({"\x23" + bigEndian(0x7FF8000000000000, 8)}), "not a finite number"},
        {"date not a number", binaryPlist({dateObject(NAN)}), "date out of range"},
        {"date after 2069", binaryPlist({dateObject(3.0e9)}), "date out of range"},
        {"date before 1932", binaryPlist({dateObject(-3.0e9)}), "date out of range"},
        {"date of 4 bytes", binaryPlist({"\x32\0\0\0\0"s}), "unreadable"},
        {"UID", binaryPlist({"\x80\x01"}), "unsupported element"},
        {"null object", binaryPlist({"\x00"s}), "unreadable"},
        {"unknown marker", binaryPlist({"\x70"}), "unreadable"},
        {"integer key", binaryPlist({container(0xD, {1, 1}), "\x10\x01"}), "unreadable"},
        {"empty UTF-16 text", oneEntry("\x51k", "\x60"), "unreadable"},
        {"offset size 0", badTrailer, "unreadable"},
        {"too short for a trailer", "bplist00" + std::string(20, '\0'), "unreadable"},
        {"shared objects expanding to 2^40", binaryPlist(doubling), "too many elements"},
        {"chain deeper than the cap", binaryPlist(chain), "nesting too deep"},
        {"array holding itself", binaryPlist({container(0xA, {0})}), "an object contains itself"},
        {"reference past the last object", binaryPlist({container(0xA, {7})}), "unreadable"},
        {"count past the end", binaryPlist({"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}), "unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every refusal has the same prefix, so callers see one form of message whatever the
        // cause.
        EXPECT_EQ(refusal(c.input), std::string("Invalid property list: ") + c.error);
    }
}

TEST(ValuePlist, reads_well_formed_binary_leaves_exactly)
{
    // A surrogate pair, 128-bit integers that fit in 64 bits, dates before
    // 2001 with fractions (libplist's own date getter drops their sign).
    EXPECT_EQ(parsePlist(oneEntry("\x51k", bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00}))),
              Value(ValueMap{{"k", Value("\xf0\x9f\x98\x80")}}));
    // A 16-byte integer whose value fits in 64 bits reads as an ordinary integer.
    EXPECT_EQ(parsePlist(binaryPlist({wideInteger(0, 5)})), Value(5));
    // The high half all ones and low half -2 form the 128-bit two's complement of -2, which reads
    // as -2.
    EXPECT_EQ(parsePlist(binaryPlist({wideInteger(UINT64_MAX, static_cast<std::uint64_t>(-2))})), Value(-2));
    // Negative and fractional seconds must come back exactly, both from a hand-built date object
    // and through toPlist's own binary output.
    for (double seconds : {-0.5, 0.5, -1.25, 0.3, 762510600.123456, -86400.75}) {
        SCOPED_TRACE(seconds);
        Value date(Date{seconds});
        EXPECT_EQ(parsePlist(binaryPlist({dateObject(seconds)})), date);
        EXPECT_EQ(parsePlist(toPlist(date, PlistFormat::binary)), date);
    }
}

TEST(ValuePlist, a_nul_in_xml_text_is_refused_like_one_in_binary)
{
    // libplist would cut the key short at the NUL and read "Work".
    std::string key = xmlPlist("<dict><key>Work\0flows</key><true/></dict>"s);
    // A NUL inside an XML key gets the same refusal text as in a binary file, and the key is not
    // cut short.
    EXPECT_EQ(refusal(key), "Invalid property list: text holds NUL");
    std::string text = xmlPlist("<string>a\0b</string>"s);
    EXPECT_EQ(refusal(text), "Invalid property list: text holds NUL");
}

TEST(ValuePlist, reads_integers_strictly)
{
    struct Case { const char* text; std::optional<std::int64_t> expected; };
    // Blanks around the digits and a 0x prefix are accepted. Trailing letters, fractions, an empty
    // text, a blank after the sign, and values past int64 are refused.
    const Case cases[] = {
        {"12", 12},
        {"-7", -7},
        {" 7 ", 7},  // blanks around a number are how editors write it
        {"0x10", 16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"- 1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string doc = xmlPlist(std::string("<integer>") + c.text + "</integer>");
        // A nullopt in the table means the document must be refused, not read as some fallback
        // value.
        if (c.expected) {
            Value v = parsePlist(doc);
            EXPECT_EQ(v.getInteger(), c.expected);
            EXPECT_EQ(v.origin(), Value::Origin::plist);
        } else {
            EXPECT_THROW(parsePlist(doc), ValueFormatError);
        }
    }
    // An empty integer element has no digits and is refused like the empty text above.
    EXPECT_THROW(parsePlist(xmlPlist("<integer/>")), ValueFormatError);
}

TEST(ValuePlist, a_boolean_is_never_an_integer)
{
    // Read as a boolean kind; it is not turned into the integer 1.
    EXPECT_EQ(parsePlist(xmlPlist("<true/>")).kind(), Value::Kind::boolean);
    EXPECT_EQ(parsePlist(xmlPlist("<integer>1</integer>")).kind(), Value::Kind::integer);
}

TEST(ValuePlist, reads_reals_and_refuses_trailing_garbage)
{
    EXPECT_EQ(parsePlist(xmlPlist("<real>2.5</real>")).getReal(), 2.5);
    EXPECT_EQ(parsePlist(xmlPlist("<real>-1e3</real>")).getReal(), -1000.0);
    // Any text after the number makes the real unreadable, and "nan" is refused as not finite.
    EXPECT_THROW(parsePlist(xmlPlist("<real>2.5x</real>")), ValueFormatError);
    EXPECT_THROW(parsePlist(xmlPlist("<real>nan</real>")), ValueFormatError);
}

TEST(ValuePlist, refuses_dates_libplist_cannot_hold)
{
    // 2025-03-01T08:30:00Z
    EXPECT_EQ(parsePlist(xmlPlist("<date>2025-03-01T08:30:00Z</date>")).getDate(), Date{762510600.0});
    // Each text must be refused. The range ends guard against libplist wrapping dates out of its
    // range, a zone offset other than Z would be lost, and a text not in ISO 8601 form cannot be
    // read.
    const char* bad[] = {
        "2080-01-01T00:00:00Z",       // after 2069: libplist would return 1932
        "1900-01-01T00:00:00Z",       // before 1932
        "2025-03-01T10:30:00+02:00",  // the offset would be ignored
        "01.03.2025",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parsePlist(xmlPlist(std::string("<date>") + text + "</date>")), ValueFormatError);
    }
    // Writing checks the same range: a date of 3.0e9 seconds from the 2001 epoch is refused in
    // both formats.
    EXPECT_THROW(toPlist(Value(Date{3.0e9}), PlistFormat::xml), ValueFormatError);
    EXPECT_THROW(toPlist(Value(Date{-3.0e9}), PlistFormat::binary), ValueFormatError);
}

TEST(ValuePlist, markup_inside_texts_and_comments_is_not_checked_as_numbers)
{
    // The integer markup sits in a comment and in CDATA. Only the CDATA text becomes a value, and
    // neither is parsed as a number.
    Value v = parsePlist(xmlPlist("<array><!-- <integer>x</integer> -->"
                                  "<string><![CDATA[<integer>x</integer>]]></string></array>"));
    EXPECT_EQ(*v.getArray()->at(0).getText(), "<integer>x</integer>");
}

TEST(ValuePlist, round_trips_every_kind_in_both_formats)
{
    ValueMap map;
    map.set("b", true);
    map.set("i", -7);
    map.set("big", INT64_MAX);
    map.set("r", 2.5);
    map.set("s", "é & <x>");
    map.set("d", Bytes{0, 1, 2, 255});
    map.set("t", Date{762510600.0});
    // Includes an empty map nested in an array, so empty containers are part of the round trip.
    map.set("a", ValueArray{Value(1), Value("x"), Value(ValueMap())});
    Value original(map);
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        SCOPED_TRACE(format == PlistFormat::xml ? "xml" : "binary");
        Value back = parsePlist(toPlist(original, format));
        EXPECT_EQ(back, original);
        // Both formats keep key order: "b" was set first and must still come first.
        EXPECT_EQ(back.getMap()->begin()->key, "b");
    }
}

TEST(ValuePlist, refuses_what_it_cannot_write_faithfully)
{
    // A null Value has no plist form, at the top or nested, so writing it throws instead of
    // dropping it.
    EXPECT_THROW(toPlist(Value(), PlistFormat::xml), ValueFormatError);
    EXPECT_THROW(toPlist(Value(ValueArray{Value()}), PlistFormat::binary), ValueFormatError);
    // A text with an embedded NUL is refused on writing, matching the refusal on reading.
    EXPECT_THROW(toPlist(Value(std::string("a\0b", 3)), PlistFormat::binary), ValueFormatError);
}

TEST(ValuePlist, refuses_garbage_and_deep_nesting)
{
    EXPECT_THROW(parsePlist(""), ValueFormatError);
    EXPECT_THROW(parsePlist("not a plist"), ValueFormatError);
    // A binary header followed by junk must be refused, not read as an empty document.
    EXPECT_THROW(parsePlist("bplist00garbage"), ValueFormatError);
    std::string deep;
    for (int i = 0; i < 1000; ++i)
        deep += "<array>";
    for (int i = 0; i < 1000; ++i)
        deep += "</array>";
    // 1000 nested arrays in XML pass the nesting cap and are refused.
    EXPECT_THROW(parsePlist(xmlPlist(deep)), ValueFormatError);
}

TEST(ValuePlist, texts_and_keys_must_be_utf8)
{
    EXPECT_THROW(parsePlist(xmlPlist("<string>\xba</string>")), ValueFormatError);
    EXPECT_THROW(parsePlist(xmlPlist("<dict><key>\xba</key><true/></dict>")), ValueFormatError);
    // Text that is not well-formed UTF-8 is refused on writing as well as reading.
    EXPECT_THROW(toPlist(Value(std::string("\xed\xa0\x80")), PlistFormat::xml), ValueFormatError);
    EXPECT_EQ(*parsePlist(xmlPlist("<string>\xc3\xa9\xf0\x9f\x98\x80</string>")).getText(), "é😀");
}

TEST(ValuePlist, shared_objects_in_binary_files_expand_only_so_far)
{
    // Ordinary sharing, as binary writers do for equal leaves, reads as copies.
    Value shared = parsePlist(binaryPlist({container(0xA, {1, 1, 1}), "\x51x"}));
    // The one leaf referenced three times reads as three separate equal values.
    EXPECT_EQ(shared, Value(ValueArray{Value("x"), Value("x"), Value("x")}));

    // A long chain of arrays is refused by depth before libplist walks it;
    // the other refused shapes are in the table above.
    std::vector<std::string> chain;
    for (std::uint32_t i = 0; i < 100000; ++i)
        chain.push_back(container(0xA, {i + 1}));
    chain.push_back("\x08");
    // 100000 levels are refused by depth with the same text as the 1000-level chain, so a long
    // chain is stopped before it is walked.
    EXPECT_EQ(refusal(binaryPlist(chain)), "Invalid property list: nesting too deep");
}

TEST(ValuePlist, large_lists_and_maps_read_in_one_pass)
{
    // Wide containers once took quadratic time (a linear key search per key,
    // indexed access that walks binary arrays from the start).
    constexpr std::uint32_t count = 200000;
    // 200000 references to the same leaf make a wide array that reads as one copy per reference.
    std::vector<std::uint32_t> refs(count, 1);
    Value array = parsePlist(binaryPlist({container(0xA, refs), "\x09"}));
    EXPECT_EQ(array.getArray()->size(), count);

    // A file may stand for a million elements, or for as many as it has
    // bytes: one that shares nothing (a byte of reference per element at
    // least) is never refused for its size.
    EXPECT_EQ(maxPlistElementsIn(100), maxPlistElements);
    EXPECT_EQ(maxPlistElementsIn(5'000'000), 5'000'000u);

    ValueMap wide;
    // 20000 distinct keys, "0" to "19999", each mapped to its own number.
    for (std::uint32_t i = 0; i < count / 10; ++i)
        wide.appendNew(std::to_string(i), Value(static_cast<std::int64_t>(i)));
    Value map(std::move(wide));
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary})
        EXPECT_EQ(parsePlist(toPlist(map, format)), map);
}

TEST(ValuePlist, a_repeated_binary_key_keeps_the_last_value_at_the_first_place)
{
    // {"a": true, "b": true, "a": false}
    Value map = parsePlist(binaryPlist({container(0xD, {1, 2, 1, 3, 3, 4}), "\x51" "a", "\x51" "b", "\x09", "\x08"}));
    ASSERT_NE(map.getMap(), nullptr);
    // Keys come from the first half of the refs and values from the second, so the entries are
    // a=true, b=true, a=false. The repeated "a" stays first, holding the last value, false.
    EXPECT_EQ(map, Value(ValueMap{{"a", Value(false)}, {"b", Value(true)}}));
}
