#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tallowick;

namespace {

std::string xmlPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" + body + "</plist>\n";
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
