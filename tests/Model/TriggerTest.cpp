/*
 * Tests for reading, writing and inspecting triggers. Each case goes from JSON text through
 * readTrigger, or from a built Trigger through writeTrigger, and compares the kind, the fields,
 * the written map or the decoding error. A trigger may be written as a bare kind text or as a map
 * with a Type key. Both forms must give the same Trigger, and writing always gives the map form.
 * Errors are checked for their kind and for the key path they name.
 */
#include "TallowickKit/Model/Trigger.hpp"

#include "ModelTestSupport.hpp"

namespace tallowick {
namespace {

using testing::triggerOf;
using testing::expectDecodingError;
using testing::readJSON;

// Parses the JSON text and runs readTrigger on the root, so a failure surfaces as the decoding
// error that readJSON raises.
Trigger triggerFrom(const std::string& json) { return readJSON(json, readTrigger); }

TEST(Trigger, kind_text_is_matched_without_regard_to_case)
{
    // Kind text is matched in any letter case, so all three spellings must give login.
    for (const char* text : {R"("login")", R"("Login")", R"("LOGIN")"})
        EXPECT_EQ(triggerFrom(text).kind, TriggerKind::login);
    EXPECT_EQ(triggerFrom(R"("NETWORKCHANGE")").kind, TriggerKind::networkChange);
    // Even a text with the escape U+212A in place of the K matches. Matching kind text is
    // therefore not limited to ASCII letter case.
    EXPECT_EQ(triggerFrom("\"NETWOR\u212ACHANGE\"").kind, TriggerKind::networkChange);
    // Every kind's raw value must read back both in the bare text form and in the keyed form under
    // Type.
    for (TriggerKind kind : allTriggerKinds) {
        EXPECT_EQ(triggerFrom("\"" + std::string(rawValue(kind)) + "\"").kind, kind);
        EXPECT_EQ(triggerFrom(R"({"Type":")" + std::string(rawValue(kind)) + "\"}").kind, kind);
    }

    Trigger calendar = triggerFrom(R"({"Type":"CALENDAR"})");
    EXPECT_EQ(calendar.kind, TriggerKind::calendar);
    // A kind read in capitals is written back as its own raw value, "calendar", not as the text it
    // was read from.
    EXPECT_EQ(*writeTrigger(calendar).getMap()->find("Type"), Value("calendar"));
}

TEST(Trigger, text_form_writes_back_as_a_map)
{
    // A bare text gives a trigger equal to triggerOf(wake): every other field keeps its default.
    Trigger wake = triggerFrom(R"("wake")");
    EXPECT_EQ(wake, triggerOf(TriggerKind::wake));
    // Writing a bare-text trigger gives the map form, with Weekdays written as an empty list even
    // though the input had none.
    EXPECT_EQ(toJSON(writeTrigger(wake)), R"({"Type":"wake","Weekdays":[]})");
}

TEST(Trigger, reading_failures_name_the_place)
{
    // One expected failure: a label for the trace, the input, the error kind and the full error
    // text with its key path.
    struct Case {
        const char* what;
        const char* json;
        DecodingErrorKind kind;
        const char* text;
    };
    // Each path starts at the Triggers key and indexes into the array. A bare text that is not a
    // kind is reported at the element itself, while a keyed one is reported at its Type. The
    // quoted unknown text keeps any leading blank.
    const Case cases[] = {
        {"unknown text kind at the trigger", R"({"Triggers":["logon"]})", DecodingErrorKind::dataCorrupted,
         "Triggers[0]: Unknown trigger 'logon'"},
        {"blank is kept in the quote", R"({"Triggers":[" login"]})", DecodingErrorKind::dataCorrupted,
         "Triggers[0]: Unknown trigger ' login'"},
        {"unknown keyed kind at its Type", R"({"Triggers":[{"Type":"logon"}]})", DecodingErrorKind::dataCorrupted,
         "Triggers[0].Type: Unknown trigger 'logon'"},
        {"keyed form needs a Type", R"({"Triggers":[{"Path":"/x"}]})", DecodingErrorKind::keyNotFound,
         "Triggers[0].Type: required key missing"},
        {"a number is no trigger", R"({"Triggers":["login", 5]})", DecodingErrorKind::typeMismatch,
         "Triggers[1]: expected Dictionary"},
        {"weekdays must be a list", R"({"Triggers":[{"Type":"calendar","Weekdays":2}]})",
         DecodingErrorKind::typeMismatch, "Triggers[0].Weekdays: expected Array"},
        {"weekdays are numbers", R"({"Triggers":[{"Type":"calendar","Weekdays":["Monday"]}]})",
         DecodingErrorKind::typeMismatch, "Triggers[0].Weekdays[0]: expected Int"},
        {"time is text", R"({"Triggers":[{"Type":"calendar","Time":930}]})", DecodingErrorKind::typeMismatch,
         "Triggers[0].Time: expected String"},
    };
    // Reads the top map's Triggers array element by element with readTrigger, so error texts carry
    // the array path.
    auto readTriggers = [](const Reader& reader) { return reader.keyed().decodeLossyArray("Triggers", readTrigger); };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the case label, so a table row that fails can be
        // found by name.
        SCOPED_TRACE(c.what);
        expectDecodingError([&] { readJSON(c.json, readTriggers); }, c.kind, c.text);
    }
}

TEST(Trigger, fields_are_kept_whatever_the_kind)
{
    // Path is kept on a login trigger, not only on kinds that watch a path, and it is written back
    // under the same key.
    Trigger login = triggerFrom(R"({"Type":"login","Path":"/tmp/flag"})");
    EXPECT_EQ(login.path, "/tmp/flag");
    EXPECT_EQ(*writeTrigger(login).getMap()->find("Path"), Value("/tmp/flag"));

    Trigger calendar = triggerFrom(R"({"Type":"calendar","Weekdays":[2,3,4,5,6],"Time":"09:30"})");
    EXPECT_EQ(calendar.weekdays, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
    // Weekday numbers are stored as given: 0 and 9 are kept and not checked against any range.
    EXPECT_EQ(triggerFrom(R"({"Type":"calendar","Weekdays":[0,9]})").weekdays, (std::vector<std::int64_t>{0, 9}));
}

TEST(Trigger, every_field_round_trips)
{
    // Sets every field to a value other than its default, so a field dropped by the writer or the
    // reader shows up as inequality.
    Trigger full;
    full.kind = TriggerKind::schedule;
    NetworkRule rule;
    rule.ssid = "Corp";
    full.match = NetworkMatch{{rule}, false};
    full.interval = Interval{1800};
    full.weekdays = {1, 7};
    full.time = "07:05";
    full.path = "~/Downloads/done";
    full.bundleID = "org.example.App";
    // The same trigger must survive both the JSON and the property-list round trip, so neither
    // encoding may lose a field.
    EXPECT_EQ(testing::throughJSON(full, writeTrigger, readTrigger), full);
    EXPECT_EQ(testing::throughPlist(full, writeTrigger, readTrigger), full);

    // An interval is read from text and always written as a number.
    Trigger schedule = triggerFrom(R"({"Type":"schedule","Interval":"30m"})");
    // "30m" reads as 1800 seconds and comes back as the real 1800.0, which is unequal to the
    // integer 1800 as a Value.
    EXPECT_EQ(*writeTrigger(schedule).getMap()->find("Interval"), Value(1800.0));
}

TEST(Trigger, time_components)
{
    // A time text paired with the hour and minute expected from it, or nullopt where none is
    // expected.
    struct Case {
        const char* time;
        std::optional<TimeOfDay> expected;
    };
    // The table expects a leading plus sign to be accepted. Hours outside 0–23, minutes outside
    // 0–59 and negative numbers give nullopt. A part that is not a number (x, an empty part, a
    // number too large for the integer type) is passed over, and the first two numeric parts are
    // taken, so "07:30:45" gives 7:30. A trailing blank makes a part unreadable and leaves too few
    // parts.
    const Case cases[] = {
        {"08:30", TimeOfDay{8, 30}},  {"8:5", TimeOfDay{8, 5}},       {"23:59", TimeOfDay{23, 59}},
        {"0:0", TimeOfDay{0, 0}},     {"24:00", std::nullopt},        {"12:60", std::nullopt},
        {"-1:30", std::nullopt},      {"7:-5", std::nullopt},         {"+7:+5", TimeOfDay{7, 5}},
        {"07:30:45", TimeOfDay{7, 30}}, {"x:07:30", TimeOfDay{7, 30}}, {"::07::30", TimeOfDay{7, 30}},
        {"0730", std::nullopt},       {"7", std::nullopt},            {"", std::nullopt},
        {"7:30 ", std::nullopt},      {"+-7:30", std::nullopt},       {"99999999999999999999:1:2", TimeOfDay{1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        Trigger trigger;
        trigger.time = c.time;
        EXPECT_EQ(trigger.timeComponents(), c.expected);
    }
    // A default trigger, whose time is not set, has no time components.
    EXPECT_EQ(Trigger{}.timeComponents(), std::nullopt);
}

TEST(Trigger, kind_on_its_own_is_exact)
{
    EXPECT_EQ(triggerKindFromRawValue("networkChange"), TriggerKind::networkChange);
    // Read on its own from a raw value, the kind must match exactly: "Login" is refused, unlike
    // the case-insensitive readTrigger.
    EXPECT_FALSE(triggerKindFromRawValue("Login"));
    EXPECT_EQ(writeTriggerKind(TriggerKind::pathAppeared), Value("pathAppeared"));
    // A kind hashes the same as its raw-value text, so kinds and their names fall into the same
    // hash buckets.
    EXPECT_EQ(std::hash<TriggerKind>{}(TriggerKind::manual), std::hash<std::string_view>{}("manual"));
    Value loose("LOGIN");
    // readTriggerKind on a bare Value is exact as well. With no enclosing key, the path before the
    // colon is empty.
    expectDecodingError([&] { readTriggerKind(Reader(loose)); }, DecodingErrorKind::dataCorrupted,
                        ": Unknown trigger 'LOGIN'");
}

}  // namespace
}  // namespace tallowick
