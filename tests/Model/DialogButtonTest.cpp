/*
 * Tests reading and writing a DialogButton from JSON. buttonFromJSON parses the text and calls
 * readDialogButton; buttonErrorOf returns the DecodingError message, or "(no error)". The cases
 * check that validation defaults on only for the primary role unless Validates is given, and that
 * faults are reported in reading order. They also check that one action map stands for a list and
 * that deferral options come from the first Defer action, with a default set. Finally, the writer
 * must emit every defaulted key so its output reads back equal.
 */
#include "TallowickKit/Model/DialogButton.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

using namespace tallowick;

namespace {

DialogButton buttonFromJSON(std::string_view json)
{
    Value value = parseJSON(json);
    return readDialogButton(Reader(value));
}

std::string buttonErrorOf(std::string_view json)
{
    // Only DecodingError is turned into text; any other exception still escapes to the test.
    try {
        buttonFromJSON(json);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(DialogButton, validates_by_default_only_for_the_primary_role)
{
    struct Case {
        const char* json;
        DialogButtonRole role;
        bool validates;
    };
    const Case cases[] = {
        {R"({"ID":"b","Label":"B"})", DialogButtonRole::primary, true},
        {R"({"ID":"b","Label":"B","Role":"cancel"})", DialogButtonRole::cancel, false},
        {R"({"ID":"b","Label":"B","Role":"secondary"})", DialogButtonRole::secondary, false},
        {R"({"ID":"b","Label":"B","Role":"destructive"})", DialogButtonRole::destructive, false},
        {R"({"ID":"b","Label":"B","Role":"cancel","Validates":true})", DialogButtonRole::cancel, true},
        {R"({"ID":"b","Label":"B","Validates":false})", DialogButtonRole::primary, false},
        {R"({"ID":"b","Label":"B","Role":null,"Validates":null})", DialogButtonRole::primary, true},
    };
    // Besides role and validates, every case must keep the other defaults: closes is true, no
    // actions and no key equivalent. A null Role or Validates counts as absent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        DialogButton button = buttonFromJSON(c.json);
        EXPECT_EQ(button.role, c.role);
        EXPECT_EQ(button.validates, c.validates);
        EXPECT_TRUE(button.closes);
        EXPECT_TRUE(button.actions.empty());
        EXPECT_EQ(button.keyEquivalent, std::nullopt);
    }
    // The constructor applies the same rule.
    EXPECT_FALSE(DialogButton("x", LocalizedText("X"), DialogButtonRole::cancel).validates);
    EXPECT_TRUE(DialogButton("x", LocalizedText("X")).validates);
}

TEST(DialogButton, faults_are_reported_in_reading_order)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    // Role is read before ID, so the capitalised "Primary" is reported even though the ID is also
    // missing. Closes is read before Validates, so "yes" is reported rather than the numeric
    // Validates. Actions have no text shorthand, so a string there is a type mismatch.
    const Case cases[] = {
        {"capitalised role, read before the id", R"({"Role":"Primary"})", "Role: Unknown role 'Primary'"},
        {"id", R"({"Label":"B"})", "ID: required key missing"},
        {"label", R"({"ID":"b"})", "Label: required key missing"},
        {"actions have no text shorthand", R"({"ID":"b","Label":"B","Actions":"Restart"})",
         "Actions: expected Dictionary"},
        {"action inside the list", R"({"ID":"b","Label":"B","Actions":[{"Type":"Restart"},{"Type":"Nap"}]})",
         "Actions[1].Type: Unknown action type 'Nap'"},
        {"closes kind", R"({"ID":"b","Label":"B","Closes":"yes","Validates":1})", "Closes: expected Bool"},
        {"key equivalent kind", R"({"ID":"b","Label":"B","KeyEquivalent":13})", "KeyEquivalent: expected String"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(buttonErrorOf(c.json), c.error);
    }
}

TEST(DialogButton, one_action_map_stands_for_a_list_of_one)
{
    // The single map becomes one Logout action with Confirm false.
    DialogButton button = buttonFromJSON(R"({"ID":"b","Label":"B","Actions":{"Type":"Logout","Confirm":false}})");
    ASSERT_EQ(button.actions.size(), 1u);
    EXPECT_EQ(button.actions[0], Action(Action::Logout{false}));
}

TEST(DialogButton, deferral_options_come_from_the_first_deferral_action)
{
    // OpenURL is skipped, the first Defer gives 15 and 30, and the later Defer with 99 is ignored.
    DialogButton button = buttonFromJSON(R"({"ID":"b","Label":"B","Actions":[
        {"Type":"OpenURL","URL":"https://x.example"},
        {"Type":"Defer","Options":[15,30]},
        {"Type":"Defer","Options":[99]}]})");
    EXPECT_EQ(button.deferralOptions(), (std::vector<std::int64_t>{15, 30}));
    // A Defer with no Options falls back to 60, 240 and 1440; a button with no Defer has no
    // deferral options at all.
    EXPECT_EQ(buttonFromJSON(R"({"ID":"b","Label":"B","Actions":{"Type":"Defer"}})").deferralOptions(),
              (std::vector<std::int64_t>{60, 240, 1440}));
    EXPECT_EQ(buttonFromJSON(R"({"ID":"b","Label":"B","Actions":{"Type":"Restart"}})").deferralOptions(),
              std::nullopt);
}

TEST(DialogButton, writer_is_canonical_and_reads_back_equal)
{
    // The writer fills in every defaulted key, so a minimal cancel button writes Actions as [],
    // Closes as true and Validates as false.
    DialogButton minimal = buttonFromJSON(R"({"ID":"b","Label":"B","Role":"cancel"})");
    EXPECT_EQ(writeDialogButton(minimal),
              parseJSON(R"({"ID":"b","Label":"B","Role":"cancel","Actions":[],"Closes":true,"Validates":false})"));

    // Sets every optional key, including a label map by language, so the whole record must survive
    // writing and reading back.
    DialogButton rich = buttonFromJSON(R"({"ID":"b","Label":{"en":"Go","de":"Los"},"Role":"destructive",
        "Actions":[{"Type":"shutdown"}],"Closes":false,"Validates":true,"KeyEquivalent":"g"})");
    Value written = writeDialogButton(rich);
    EXPECT_EQ(*written.getMap()->find("KeyEquivalent"), Value("g"));
    EXPECT_EQ(readDialogButton(Reader(written)), rich);
}
