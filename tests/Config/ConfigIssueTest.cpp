/*
 * Checks ConfigIssue's text form, its equality and hashing, and its coded form through
 * writeConfigIssue and readConfigIssue. The text form is "[severity] location: message", and the
 * coded form is a three-key map that the reader checks strictly, key by key.
 */
#include "TallowickKit/Config/ConfigIssue.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

TEST(ConfigIssue, text_form_keeps_the_separator_with_an_empty_location)
{
    ConfigIssue issue{ConfigIssue::Severity::warning, "Workflow.w1.Stages[0]", "Stage never ends"};
    EXPECT_EQ(issue.description(), "[warning] Workflow.w1.Stages[0]: Stage never ends");
    // With an empty location the ": " still follows the bracket, giving "[error] : broken".
    ConfigIssue bare{ConfigIssue::Severity::error, "", "broken"};
    EXPECT_EQ(bare.description(), "[error] : broken");
}

TEST(ConfigIssue, severity_takes_part_in_equality)
{
    ConfigIssue error{ConfigIssue::Severity::error, "Dialog.d", "m"};
    ConfigIssue warning{ConfigIssue::Severity::warning, "Dialog.d", "m"};
    EXPECT_NE(error, warning);
    // The two hashes differ as well, so severity feeds the hash as well as equality.
    EXPECT_NE(std::hash<ConfigIssue>{}(error), std::hash<ConfigIssue>{}(warning));
}

TEST(ConfigIssue, coded_form_round_trips_and_is_strict)
{
    ConfigIssue issue{ConfigIssue::Severity::warning, "com.copperfen.Tallowick Script.s", "ignored"};
    Value written = writeConfigIssue(issue);
    // Keys come out in the order severity, location, message, and the location keeps its spaces
    // and dots as given.
    EXPECT_EQ(toJSON(written),
              R"({"severity":"warning","location":"com.copperfen.Tallowick Script.s","message":"ignored"})");
    EXPECT_EQ(readConfigIssue(Reader(written)), issue);

    struct Case {
        const char* what;
        const char* json;
        const char* text;
    };
    // Each case must throw a DecodingError whose text is the failing key, a colon and the reason;
    // severity text is matched case for case.
    const Case cases[] = {
        {"severity text is exact", R"({"severity":"Error","location":"x","message":"m"})",
         "severity: Unknown severity 'Error'"},
        {"location is required", R"({"severity":"error","message":"m"})", "location: required key missing"},
        {"message is required", R"({"severity":"error","location":"x"})", "message: required key missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value value = parseJSON(c.json);
        try {
            readConfigIssue(Reader(value));
            // Reached only if the reader returns instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    // The raw-value lookup returns an optional: the exact lower-case text yields a severity, and
    // "Warning" yields none.
    EXPECT_EQ(configIssueSeverityFromRawValue("warning"), ConfigIssue::Severity::warning);
    EXPECT_FALSE(configIssueSeverityFromRawValue("Warning"));
}

}  // namespace
}  // namespace tallowick
