/*
 * Checks how form fields are read, written and validated. Fields come either from JSON through
 * readField or from makeField for the validation cases. validate takes an optional entered text
 * and a list of preferred language tags, and returns an optional message; none means the value is
 * accepted. Reader errors are compared by exact text, which pins the order in which keys are read.
 * ScopedEnv changes locale variables for one test, so processPreferredLanguages and validate
 * without a language list see a known environment.
 */
#include "TallowickKit/Model/Field.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tallowick;

namespace {

// Parses the text and reads one field from the root map. Errors propagate to the caller.
Field fieldFromJSON(std::string_view json)
{
    Value value = parseJSON(json);
    return readField(Reader(value));
}

// Returns the DecodingError message, or "(no error)" when the map reads successfully.
std::string fieldErrorOf(std::string_view json)
{
    try {
        fieldFromJSON(json);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

// Builds a field with id f and label F. The three std::nullopt arguments leave the optional
// members at those constructor positions empty, so cases differ only in type and the required
// flag.
Field makeField(FieldType type, bool required = false)
{
    return Field("f", type, LocalizedText("F"), std::nullopt, std::nullopt, std::nullopt, required);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Saves the current value, if any, before setting the variable or, for a null value, removing
    // it. The copy is needed because the pointer returned by getenv may be overwritten by the
    // setenv or unsetenv that follows.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts the saved value back, or unsets the variable when it was unset at construction.
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Holds the caller's pointer, not a copy, so the name must outlive the object; the tests pass
    // string literals.
    const char* name_;
    // Empty when the variable did not exist at construction.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Field, reads_defaults_from_a_minimal_map)
{
    Field field = fieldFromJSON(R"({"ID":"name","Label":"Name"})");
    // The three-argument constructor must give the same defaults the reader applies to a minimal
    // map.
    EXPECT_EQ(field, Field("name", FieldType::text, LocalizedText("Name")));
    EXPECT_FALSE(field.required);
    EXPECT_FALSE(field.reportValue);
    EXPECT_TRUE(field.options.empty());
    EXPECT_EQ(field.defaultValue, std::nullopt);
}

// Secure true replaces the Type key, or stands in for a missing one. The writer records this only
// as Type secure, so reading back needs no Secure key. Secure false leaves the given type as it
// is.
TEST(Field, secure_flag_overrides_the_type_and_is_never_written)
{
    Field secure = fieldFromJSON(R"({"ID":"pin","Label":"PIN","Type":"number","Secure":true})");
    EXPECT_EQ(secure.type, FieldType::secure);
    Value written = writeField(secure);
    EXPECT_EQ(*written.getMap()->find("Type"), Value("secure"));
    EXPECT_FALSE(written.getMap()->contains("Secure"));
    EXPECT_EQ(fieldFromJSON(R"({"ID":"pin","Label":"PIN","Type":"number","Secure":false})").type, FieldType::number);
    EXPECT_EQ(fieldFromJSON(R"({"ID":"pin","Label":"PIN","Secure":true})").type, FieldType::secure);
}

TEST(Field, default_is_read_leniently)
{
    struct Case {
        const char* what;
        const char* defaultJSON;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"text", R"("abc")", "abc"},
        {"empty text", R"("")", ""},
        {"true", "true", "true"},
        {"false", "false", "false"},
        {"whole number", "30", "30"},
        {"whole real", "30.0", "30"},
        {"negative", "-2", "-2"},
        {"fraction", "2.5", "2.5"},
        {"shortest text", "0.1", "0.1"},
        {"tiny in exponent form", "0.00001", "1e-05"},
        {"large integer keeps its digits", "9007199254740993", "9007199254740993"},
        {"beyond 64 bits", "1e300", std::nullopt},
        {"list", "[1]", std::nullopt},
        {"map", R"({"a":1})", std::nullopt},
        {"null", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Splices the case's JSON in as the value of Default.
        Field field = fieldFromJSON(std::string(R"({"ID":"f","Label":"F","Default":)") + c.defaultJSON + "}");
        EXPECT_EQ(field.defaultValue, c.expected);
    }
}

// A bare text serves as both value and label, whether given alone or inside a list. A map option
// needs Value. A number in the list is refused, and the error path carries its index.
TEST(Field, options_accept_bare_texts_and_maps)
{
    Field one = fieldFromJSON(R"({"ID":"f","Label":"F","Type":"dropdown","Options":"Oslo"})");
    ASSERT_EQ(one.options.size(), 1u);
    EXPECT_EQ(one.options[0], FieldOption("Oslo", LocalizedText("Oslo")));

    Field two = fieldFromJSON(
        R"({"ID":"f","Label":"F","Type":"radio","Options":["a",{"Value":"b","Label":{"en":"Bee","de":"Be"}}]})");
    ASSERT_EQ(two.options.size(), 2u);
    EXPECT_EQ(two.options[0].value, "a");
    EXPECT_EQ(two.options[1].value, "b");
    // With de preferred, the map label resolves to its de variant.
    EXPECT_EQ(two.options[1].label.resolved({"de"}), "Be");

    EXPECT_EQ(fieldErrorOf(R"({"ID":"f","Label":"F","Options":[{"Label":"x"}]})"),
              "Options[0].Value: required key missing");
    EXPECT_EQ(fieldErrorOf(R"({"ID":"f","Label":"F","Options":[3]})"), "Options[0]: expected Dictionary");
}

TEST(Field, reading_order_decides_which_fault_is_reported)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    // Type is checked case-sensitively, so Text is unknown. The cases give the order Type, Secure,
    // ID, Label, Placeholder, Required, Regex. The unusable Default [] raises no error, so the
    // Report fault is the one reported.
    const Case cases[] = {
        {"type before id", R"({"Type":"Text"})", "Type: Unknown field type 'Text'"},
        {"secure before id", R"({"Secure":"yes"})", "Secure: expected Bool"},
        {"id before label", R"({"Label":"L"})", "ID: required key missing"},
        {"label required", R"({"ID":"f"})", "Label: required key missing"},
        {"placeholder kind", R"({"ID":"f","Label":"L","Placeholder":1,"Required":"no"})",
         "Placeholder: expected Dictionary"},
        {"required kind", R"({"ID":"f","Label":"L","Required":"yes","Regex":3})", "Required: expected Bool"},
        {"regex kind", R"({"ID":"f","Label":"L","Regex":3})", "Regex: expected String"},
        {"report kind", R"({"ID":"f","Label":"L","Default":[],"Report":1})", "Report: expected Bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fieldErrorOf(c.json), c.error);
    }
}

TEST(Field, writer_leaves_out_what_is_absent_and_reads_back_equal)
{
    Field minimal = fieldFromJSON(R"({"ID":"f","Label":"F"})");
    // Only ID, Type, Label and Required are written for a minimal field; every absent optional is
    // left out.
    EXPECT_EQ(writeField(minimal), parseJSON(R"({"ID":"f","Type":"text","Label":"F","Required":false})"));

    Field rich = fieldFromJSON(R"({"ID":"f","Type":"dropdown","Label":{"en":"Site","default":"en"},
        "Placeholder":"Pick","Help":"h","Info":"i","Required":true,"Regex":"^[A-Z]","RegexError":"Capital",
        "Options":["a","b"],"Default":2.5,"Report":true})");
    Value written = writeField(rich);
    EXPECT_EQ(*written.getMap()->find("Report"), Value(true));
    // Default is written as the text 2.5, not as a number. The field reads back equal because it
    // was read into text in the first place.
    EXPECT_EQ(*written.getMap()->find("Default"), Value("2.5"));
    EXPECT_EQ(readField(Reader(written)), rich);
    Value viaPlist = parsePlist(toPlist(written, PlistFormat::binary));
    EXPECT_EQ(readField(Reader(viaPlist)), rich);
}

TEST(Field, validation_rules_apply_in_order)
{
    Field requiredText = makeField(FieldType::text, true);
    Field optionalNumber = makeField(FieldType::number);
    Field requiredCheckbox = makeField(FieldType::checkbox, true);
    Field optionalCheckbox = makeField(FieldType::checkbox);
    Field requiredToggle = makeField(FieldType::toggle, true);
    Field dropdown = makeField(FieldType::dropdown);
    dropdown.options = {FieldOption("a"), FieldOption("b")};
    Field openDropdown = makeField(FieldType::dropdown);

    Field digit = makeField(FieldType::text);
    digit.regex = "[0-9]";
    Field anchored = makeField(FieldType::text);
    anchored.regex = "^[0-9]+$";
    Field anchoredWithMessage = anchored;
    anchoredWithMessage.regexError = LocalizedText({{"en", "Digits only"}, {"de", "Nur Ziffern"}});
    Field broken = makeField(FieldType::text);
    broken.regex = "(ab";
    Field requiredPattern = makeField(FieldType::text, true);
    requiredPattern.regex = "^x$";

    // The cases fix these rules. Blank or whitespace-only text, including non-breaking and em
    // spaces, counts as empty for required fields, but for an optional number it is checked and
    // refused. Numbers must fill the whole text: hex floats and inf are accepted, while commas,
    // blanks and the overflowing 1e999 are not. A required checkbox or toggle needs exactly true.
    // A dropdown with options must match one of them. The pattern is searched for, not matched
    // against the whole text. A pattern that does not compile accepts anything. Required is
    // checked before the pattern, and an empty optional skips the pattern.
    struct Case {
        const char* what;
        const Field* field;
        std::optional<std::string> value;
        std::optional<std::string> message;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"required blanks", &requiredText, "   ", "Required"},
        {"required line breaks", &requiredText, "\n\t\u00A0\u2003", "Required"},
        {"required nothing", &requiredText, none, "Required"},
        {"required filled", &requiredText, " x ", none},
        {"number blanks are not empty", &optionalNumber, "   ", "Must be a number"},
        {"number nothing", &optionalNumber, none, none},
        {"number empty", &optionalNumber, "", none},
        {"number whole", &optionalNumber, "42", none},
        {"number negative decimal", &optionalNumber, "-3.25", none},
        {"number exponent", &optionalNumber, "1.5e10", none},
        {"number hex float", &optionalNumber, "0x1.8p1", none},
        {"number infinity word", &optionalNumber, "inf", none},
        {"number decimal comma", &optionalNumber, "3,5", "Must be a number"},
        {"number leading blank", &optionalNumber, " 3", "Must be a number"},
        {"number trailing blank", &optionalNumber, "3 ", "Must be a number"},
        {"number overflow", &optionalNumber, "1e999", "Must be a number"},
        {"number grouping", &optionalNumber, "1 000", "Must be a number"},
        {"checkbox false", &requiredCheckbox, "false", "Required"},
        {"checkbox nothing", &requiredCheckbox, none, "Required"},
        {"checkbox true", &requiredCheckbox, "true", none},
        {"checkbox True", &requiredCheckbox, "True", "Required"},
        {"toggle false", &requiredToggle, "false", "Required"},
        {"optional checkbox false", &optionalCheckbox, "false", none},
        {"dropdown other", &dropdown, "c", "Invalid selection"},
        {"dropdown listed", &dropdown, "b", none},
        {"dropdown without options", &openDropdown, "anything", none},
        {"unanchored search", &digit, "abc4def", none},
        {"no digit", &digit, "abcdef", "Invalid format"},
        {"anchored without message", &anchored, "123a", "Invalid format"},
        {"anchored with message", &anchoredWithMessage, "123a", "Digits only"},
        {"anchored passes", &anchoredWithMessage, "123", none},
        {"pattern that does not compile", &broken, "anything", none},
        {"required before pattern", &requiredPattern, "", "Required"},
        {"empty optional skips pattern", &anchored, "", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // en-US reaches the en variant of regexError through its language code.
        EXPECT_EQ(c.field->validate(c.value, {"en-US"}), c.message);
    }
}

TEST(Field, pattern_message_resolves_for_the_preferred_languages)
{
    Field field = makeField(FieldType::text);
    field.regex = "^[0-9]+$";
    field.regexError = LocalizedText({{"en", "Digits only"}, {"de", "Nur Ziffern"}});
    // de-CH matches no key exactly, so its language code de selects the German message.
    EXPECT_EQ(field.validate("x", {"de-CH"}), "Nur Ziffern");

    ScopedEnv language("LANGUAGE", "de_AT:fr");
    // LC_ALL and LC_MESSAGES are removed so only LANGUAGE and LANG are set during the check.
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    ScopedEnv lang("LANG", "de_AT.UTF-8");
    // fr appears only in LANGUAGE, so the list comes from that variable: split at colons, with
    // underscores turned into hyphens.
    EXPECT_EQ(processPreferredLanguages(), (std::vector<std::string>{"de-AT", "fr"}));
    EXPECT_EQ(field.validate("x"), "Nur Ziffern");
}

TEST(Field, catastrophic_pattern_ends_with_a_defined_result)
{
    // Exponential backtracking: without a limit this search would run for ages.
    Field field = makeField(FieldType::text);
    // Against 64 a's followed by !, this pattern can only fail after trying the many ways of
    // splitting the run of a's. The expected result is Invalid format, not the acceptance given to
    // a pattern that does not compile. Four a's alone still match.
    field.regex = "^(a+)+$";
    std::string hostile(64, 'a');
    hostile += '!';
    EXPECT_EQ(field.validate(hostile, {}), "Invalid format");
    EXPECT_EQ(field.validate("aaaa", {}), std::nullopt);
}

TEST(Field, field_types_list_in_declaration_order)
{
    // Nine types are listed, in the order their raw texts are joined below. fieldTypeFromRawValue
    // is case-sensitive, so Number is unknown.
    ASSERT_EQ(allFieldTypes.size(), 9u);
    std::string joined;
    for (FieldType type : allFieldTypes)
        joined += std::string(rawValue(type)) + " ";
    EXPECT_EQ(joined, "text textarea secure number dropdown radio checkbox date toggle ");
    EXPECT_EQ(fieldTypeFromRawValue("Number"), std::nullopt);
}
