#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tallowick;

namespace {

std::string xmlPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" + body + "</plist>\n";
}

// A binary property list of the given encoded objects, with 4-byte offsets
// and references; the first object is the top.
std::string binaryPlist(const std::vector<std::string>& objects)
{
    auto bigEndian = [](std::uint64_t value, int size) {
        std::string out;
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            out += static_cast<char>(value >> shift & 0xFF);
        return out;
    };
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        out += bigEndian(offset, 4);
    out += std::string(6, '\0') + '\x04' + '\x04';
    out += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return out;
}

// A container object: marker type (0xA array, 0xD dictionary) and references.
std::string container(unsigned type, const std::vector<std::uint32_t>& refs)
{
    std::size_t count = type == 0xD ? refs.size() / 2 : refs.size();
    std::string out;
    if (count < 15) {
        out += static_cast<char>(type << 4 | count);
    } else {
        out += static_cast<char>(type << 4 | 0xF);
        out += '\x12';
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>(count >> shift & 0xFF);
    }
    for (std::uint32_t ref : refs)
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>(ref >> shift & 0xFF);
    return out;
}

}  // namespace

TEST(ValuePlist, reads_integers_strictly)
{
    struct Case { const char* text; std::optional<std::int64_t> expected; };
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
        if (c.expected) {
            Value v = parsePlist(doc);
            EXPECT_EQ(v.getInteger(), c.expected);
            EXPECT_EQ(v.origin(), Value::Origin::plist);
        } else {
            EXPECT_THROW(parsePlist(doc), ValueFormatError);
        }
    }
    EXPECT_THROW(parsePlist(xmlPlist("<integer/>")), ValueFormatError);
}

TEST(ValuePlist, a_boolean_is_never_an_integer)
{
    EXPECT_EQ(parsePlist(xmlPlist("<true/>")).kind(), Value::Kind::boolean);
    EXPECT_EQ(parsePlist(xmlPlist("<integer>1</integer>")).kind(), Value::Kind::integer);
}

TEST(ValuePlist, reads_reals_and_refuses_trailing_garbage)
{
    EXPECT_EQ(parsePlist(xmlPlist("<real>2.5</real>")).getReal(), 2.5);
    EXPECT_EQ(parsePlist(xmlPlist("<real>-1e3</real>")).getReal(), -1000.0);
    EXPECT_THROW(parsePlist(xmlPlist("<real>2.5x</real>")), ValueFormatError);
    EXPECT_THROW(parsePlist(xmlPlist("<real>nan</real>")), ValueFormatError);
}

TEST(ValuePlist, refuses_dates_libplist_cannot_hold)
{
    // 2025-03-01T08:30:00Z
    EXPECT_EQ(parsePlist(xmlPlist("<date>2025-03-01T08:30:00Z</date>")).getDate(), Date{762510600.0});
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
    EXPECT_THROW(toPlist(Value(Date{3.0e9}), PlistFormat::xml), ValueFormatError);
    EXPECT_THROW(toPlist(Value(Date{-3.0e9}), PlistFormat::binary), ValueFormatError);
}

TEST(ValuePlist, markup_inside_texts_and_comments_is_not_checked_as_numbers)
{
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
    map.set("a", ValueArray{Value(1), Value("x"), Value(ValueMap())});
    Value original(map);
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        SCOPED_TRACE(format == PlistFormat::xml ? "xml" : "binary");
        Value back = parsePlist(toPlist(original, format));
        EXPECT_EQ(back, original);
        EXPECT_EQ(back.getMap()->begin()->key, "b");
    }
}

TEST(ValuePlist, refuses_what_it_cannot_write_faithfully)
{
    EXPECT_THROW(toPlist(Value(), PlistFormat::xml), ValueFormatError);
    EXPECT_THROW(toPlist(Value(ValueArray{Value()}), PlistFormat::binary), ValueFormatError);
    EXPECT_THROW(toPlist(Value(std::string("a\0b", 3)), PlistFormat::binary), ValueFormatError);
}

TEST(ValuePlist, refuses_garbage_and_deep_nesting)
{
    EXPECT_THROW(parsePlist(""), ValueFormatError);
    EXPECT_THROW(parsePlist("not a plist"), ValueFormatError);
    EXPECT_THROW(parsePlist("bplist00garbage"), ValueFormatError);
    std::string deep;
    for (int i = 0; i < 1000; ++i)
        deep += "<array>";
    for (int i = 0; i < 1000; ++i)
        deep += "</array>";
    EXPECT_THROW(parsePlist(xmlPlist(deep)), ValueFormatError);
}

TEST(ValuePlist, texts_and_keys_must_be_utf8)
{
    EXPECT_THROW(parsePlist(xmlPlist("<string>\xba</string>")), ValueFormatError);
    EXPECT_THROW(parsePlist(xmlPlist("<dict><key>\xba</key><true/></dict>")), ValueFormatError);
    EXPECT_THROW(toPlist(Value(std::string("\xed\xa0\x80")), PlistFormat::xml), ValueFormatError);
    EXPECT_EQ(*parsePlist(xmlPlist("<string>\xc3\xa9\xf0\x9f\x98\x80</string>")).getText(), "é😀");
}

TEST(ValuePlist, shared_objects_in_binary_files_expand_only_so_far)
{
    // Ordinary sharing, as binary writers do for equal leaves, reads as copies.
    Value shared = parsePlist(binaryPlist({container(0xA, {1, 1, 1}), "\x51x"}));
    EXPECT_EQ(shared, Value(ValueArray{Value("x"), Value("x"), Value("x")}));

    // Each array holding the next one twice: 566 bytes that would expand to
    // 2^40 elements. Refused at once instead of filling memory.
    std::vector<std::string> doubling;
    for (std::uint32_t i = 0; i < 40; ++i)
        doubling.push_back(container(0xA, {i + 1, i + 1}));
    doubling.push_back("\x09");
    EXPECT_THROW(parsePlist(binaryPlist(doubling)), ValueFormatError);

    // A long chain of arrays is refused by depth before libplist walks it.
    std::vector<std::string> chain;
    for (std::uint32_t i = 0; i < 100000; ++i)
        chain.push_back(container(0xA, {i + 1}));
    chain.push_back("\x08");
    EXPECT_THROW(parsePlist(binaryPlist(chain)), ValueFormatError);

    // An array that holds itself.
    EXPECT_THROW(parsePlist(binaryPlist({container(0xA, {0})})), ValueFormatError);
    // References past the last object, and counts past the end of the file.
    EXPECT_THROW(parsePlist(binaryPlist({container(0xA, {7})})), ValueFormatError);
    EXPECT_THROW(parsePlist(binaryPlist({"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"})), ValueFormatError);
}

TEST(ValuePlist, large_lists_and_maps_read_in_one_pass)
{
    // Wide containers once took quadratic time (a linear key search per key,
    // indexed access that walks binary arrays from the start).
    constexpr std::uint32_t count = 200000;
    std::vector<std::uint32_t> refs(count, 1);
    Value array = parsePlist(binaryPlist({container(0xA, refs), "\x09"}));
    EXPECT_EQ(array.getArray()->size(), count);

    ValueMap wide;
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
    EXPECT_EQ(map, Value(ValueMap{{"a", Value(false)}, {"b", Value(true)}}));
}
