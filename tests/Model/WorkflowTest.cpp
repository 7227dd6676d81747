/*
 * Tests for reading and writing workflow records. Each test parses JSON through the workflowFrom
 * helper into readWorkflow, checks the resulting fields, and in places writes the record back with
 * writeWorkflow and checks the emitted map or JSON text. Together they pin the defaults, the
 * DialogID shorthand, acceptance of a single value where a list is expected, the order and wording
 * of decoding errors, which keys the writer leaves out, trigger lookup, and a full round trip
 * through both JSON and plist.
 */
#include "TallowickKit/Model/Workflow.hpp"

#include "ModelTestSupport.hpp"

namespace tallowick {
namespace {

using testing::triggerOf;
using testing::expectDecodingError;
using testing::readJSON;

// Any DecodingError thrown by readWorkflow passes straight through to the caller, which the
// error-order test depends on.
Workflow workflowFrom(const std::string& json) { return readJSON(json, readWorkflow); }

// ID is the one key a workflow cannot do without; every other field must come out equal to a
// default-constructed Workflow.
TEST(Workflow, id_alone_gives_every_default)
{
    Workflow workflow = workflowFrom(R"({"ID":"w"})");
    Workflow expected;
    expected.id = "w";
    EXPECT_EQ(workflow, expected);
    EXPECT_EQ(workflow.version, 1);
    EXPECT_TRUE(workflow.enabled);
    EXPECT_FALSE(workflow.eligibility);
    EXPECT_TRUE(workflow.triggers.empty());
    EXPECT_TRUE(workflow.stages.empty());
    EXPECT_EQ(workflow.completion.maxRuns, 0);
    EXPECT_FALSE(workflow.completion.requireConditionAfterButton);
    EXPECT_FALSE(workflow.userTriggerable);
    // The expected text is compared whole, so key order matters too. Version, Enabled, Triggers,
    // Stages, Deferral (as an empty map) and Completion are written even at their defaults.
    // Eligibility, MinIntervalBetweenRuns, OnComplete, BannerFallback and UserTriggerable are
    // absent at their defaults.
    EXPECT_EQ(toJSON(writeWorkflow(workflow)),
              R"({"ID":"w","Version":1,"Enabled":true,"Triggers":[],"Stages":[],"Deferral":{},)"
              R"("Completion":{"ButtonIDs":[],"RequireConditionAfterButton":false,"MaxRuns":0}})");
}

TEST(Workflow, dialog_id_is_a_shorthand_for_one_stage)
{
    // A top-level DialogID becomes one stage with that dialog and no Until.
    Workflow shorthand = workflowFrom(R"({"ID":"w","DialogID":"d1"})");
    ASSERT_EQ(shorthand.stages.size(), 1u);
    EXPECT_EQ(shorthand.stages[0], (Stage{"d1", std::nullopt}));
    Value written = writeWorkflow(shorthand);
    // The writer never emits the shorthand back; the stage it stood for appears in Stages instead.
    EXPECT_FALSE(written.getMap()->contains("DialogID"));
    EXPECT_EQ(toJSON(*written.getMap()->find("Stages")), R"([{"DialogID":"d1"}])");

    // An empty Stages list still lets the shorthand fill in. The shorthand applies whenever no
    // stage is given, not only when Stages is missing.
    EXPECT_EQ(workflowFrom(R"({"ID":"w","Stages":[],"DialogID":"d1"})").stages, (std::vector<Stage>{{"d1", {}}}));
    // A non-empty Stages list wins: "b" is dropped and only stage "a" remains.
    EXPECT_EQ(workflowFrom(R"({"ID":"w","Stages":[{"DialogID":"a"}],"DialogID":"b"})").stages,
              (std::vector<Stage>{{"a", {}}}));
    // Beside real stages the shorthand is not even read.
    EXPECT_EQ(workflowFrom(R"({"ID":"w","Stages":[{"DialogID":"a"}],"DialogID":7})").stages.size(), 1u);
    // A single map given for Stages counts as a one-element list.
    EXPECT_EQ(workflowFrom(R"({"ID":"w","Stages":{"DialogID":"a"}})").stages, (std::vector<Stage>{{"a", {}}}));
    // Keys are exact: a wrongly cased shorthand is ignored.
    EXPECT_TRUE(workflowFrom(R"({"ID":"w","Dialogid":"d1"})").stages.empty());
}

TEST(Workflow, lists_follow_the_list_rule)
{
    // Three lists are each given a single value here: a bare trigger name, a bare button ID, and
    // one action map. Each is read as a one-element list.
    Workflow workflow = workflowFrom(
        R"({"ID":"w","Triggers":"wake","Completion":{"ButtonIDs":"done"},"OnComplete":{"Type":"CompleteWorkflow"}})");
    EXPECT_EQ(workflow.triggers, std::vector<Trigger>{triggerOf(TriggerKind::wake)});
    EXPECT_EQ(workflow.completion.buttonIDs, std::vector<std::string>{"done"});
    ASSERT_EQ(workflow.onComplete.size(), 1u);

    // A list may mix a bare trigger name with a map carrying Type; both forms give a trigger of
    // the named kind.
    Workflow two = workflowFrom(R"({"ID":"w","Triggers":["login",{"Type":"unlock"}]})");
    ASSERT_EQ(two.triggers.size(), 2u);
    EXPECT_EQ(two.triggers[0].kind, TriggerKind::login);
    EXPECT_EQ(two.triggers[1].kind, TriggerKind::unlock);
}

// Each case must throw a DecodingError of the given kind. Its message must start with the dotted
// key path (with list indices) followed by the reason. The case names spell out which field is
// read before which.
TEST(Workflow, reading_failures_follow_the_order_of_reading)
{
    struct Case {
        const char* what;
        const char* json;
        DecodingErrorKind kind;
        const char* text;
    };
    // In "stages are read before the id", ID is missing but the reported failure is the malformed
    // stage, so Stages is checked before ID.
    const Case cases[] = {
        {"id is required", R"({"Version":2})", DecodingErrorKind::keyNotFound, "ID: required key missing"},
        {"stages are read before the id", R"({"Stages":["d1"]})", DecodingErrorKind::typeMismatch,
         "Stages[0]: expected Dictionary"},
        {"stage needs a dialog", R"({"ID":"w","Stages":[{"DialogID":"a"},{"Until":{}}]})",
         DecodingErrorKind::keyNotFound, "Stages[1].DialogID: required key missing"},
        {"version is an integer", R"({"ID":"w","Version":"2"})", DecodingErrorKind::typeMismatch,
         "Version: expected Int"},
        {"enabled is a flag", R"({"ID":"w","Enabled":"yes"})", DecodingErrorKind::typeMismatch,
         "Enabled: expected Bool"},
        {"until is a map", R"({"ID":"w","Stages":[{"DialogID":"a","Until":"2025-01-01"}]})",
         DecodingErrorKind::typeMismatch, "Stages[0].Until: expected Dictionary"},
        {"deferral is a map", R"({"ID":"w","Deferral":3})", DecodingErrorKind::typeMismatch,
         "Deferral: expected Dictionary"},
        {"banner fallback is exact", R"({"ID":"w","BannerFallback":"Window"})", DecodingErrorKind::dataCorrupted,
         "BannerFallback: Unknown style 'Window'"},
        {"unknown trigger", R"({"ID":"w","Triggers":["logon"]})", DecodingErrorKind::dataCorrupted,
         "Triggers[0]: Unknown trigger 'logon'"},
        {"unknown action type", R"({"ID":"w","OnComplete":[{"Type":"Reboot"}]})", DecodingErrorKind::dataCorrupted,
         "OnComplete[0].Type: Unknown action type 'Reboot'"},
        {"unknown operator in the completion condition",
         R"({"ID":"w","Completion":{"Condition":{"Type":"diskFreeGB","Operator":"~"}}})",
         DecodingErrorKind::dataCorrupted, "Completion.Condition.Operator: Unknown operator '~'"},
        {"bad deadline", R"({"ID":"w","Deferral":{"Deadline":"01.03.2025"}})", DecodingErrorKind::dataCorrupted,
         "Deferral.Deadline: Invalid ISO-8601 date '01.03.2025'"},
        {"bad interval", R"({"ID":"w","MinIntervalBetweenRuns":"10x"})", DecodingErrorKind::dataCorrupted,
         "MinIntervalBetweenRuns: Invalid interval '10x' (use e.g. 30m, 4h, 2d)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            workflowFrom(c.json);
            // Reached only if the input was accepted, which fails the case.
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            // The text of an unknown banner style is the dialog reader's own;
            // only its place is pinned.
            EXPECT_EQ(std::string(error.what()).substr(0, std::string(c.text).size()), c.text);
        }
    }
    // A null Enabled is treated as absent and keeps the default true.
    EXPECT_TRUE(workflowFrom(R"({"ID":"w","Enabled":null})").enabled);
    // The lower-case style name is accepted where "Window" was rejected above, so style names are
    // case-sensitive.
    EXPECT_EQ(workflowFrom(R"({"ID":"w","BannerFallback":"window"})").bannerFallback, DialogStyle::window);
    // Read directly, an empty end is an end with no limits.
    EXPECT_EQ(workflowFrom(R"({"ID":"w","Stages":[{"DialogID":"a","Until":{}}]})").stages[0].until, StageUntil{});
}

TEST(Workflow, user_triggerable_and_completion_actions_are_written_only_when_set)
{
    // false and an empty list are both input values that match the defaults.
    Workflow workflow = workflowFrom(R"({"ID":"w","UserTriggerable":false,"OnComplete":[]})");
    Value written = writeWorkflow(workflow);
    // Neither key is written: a false flag and an empty action list are treated as unset.
    EXPECT_FALSE(written.getMap()->contains("UserTriggerable"));
    EXPECT_FALSE(written.getMap()->contains("OnComplete"));
    workflow.userTriggerable = true;
    // Once the flag is true, the writer emits it as a Bool.
    EXPECT_EQ(*writeWorkflow(workflow).getMap()->find("UserTriggerable"), Value(true));
}

TEST(Workflow, has_trigger)
{
    Workflow workflow = workflowFrom(R"({"ID":"w","Triggers":["login","manual"]})");
    // hasTrigger finds any listed kind, not only the first.
    EXPECT_TRUE(workflow.hasTrigger(TriggerKind::manual));
    EXPECT_FALSE(workflow.hasTrigger(TriggerKind::wake));
    // With no triggers at all, no kind is found.
    EXPECT_FALSE(workflowFrom(R"({"ID":"w"})").hasTrigger(TriggerKind::manual));
}

TEST(Workflow, every_field_round_trips_through_json_and_plist)
{
    // Every field is set away from its default. Eligibility mixes a bare name with a condition
    // map, and Condition is given by name. MinIntervalBetweenRuns is a bare number here, where the
    // error case gave it as a string.
    Workflow workflow = workflowFrom(R"({
        "ID": "os-update", "Version": 3, "Enabled": false,
        "Eligibility": {"All": ["corp", {"Type": "osVersion", "Operator": "lt", "Value": "14.4"}]},
        "Triggers": ["login", {"Type": "schedule", "Interval": "4h"},
                     {"Type": "calendar", "Time": "09:30", "Weekdays": [2, 6]}],
        "MinIntervalBetweenRuns": 3600,
        "Stages": [{"DialogID": "gentle", "Until": {"DeferralsUsed": 3, "Runs": 5, "Before": "2025-05-01T08:00:00Z"}},
                   {"DialogID": "firm"}],
        "Deferral": {"MaxDeferrals": 5, "Deadline": "2025-06-01T17:00:00Z"},
        "Completion": {"ButtonIDs": ["now", "later"], "RequireConditionAfterButton": true,
                       "Condition": "os-current", "MaxRuns": 10, "ExpiresAt": "2025-07-01T00:00:00Z"},
        "OnComplete": [{"Type": "SetState", "Key": "k", "Value": "v"}, {"Type": "CompleteWorkflow"}],
        "BannerFallback": "fullscreen", "UserTriggerable": true})");
    // Writing and reading back must give an equal record, first through JSON text and then through
    // a property list.
    EXPECT_EQ(testing::throughJSON(workflow, writeWorkflow, readWorkflow), workflow);
    EXPECT_EQ(testing::throughPlist(workflow, writeWorkflow, readWorkflow), workflow);
}

}  // namespace
}  // namespace tallowick
