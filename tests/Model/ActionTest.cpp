/*
 * Tests how Action values are read from and written to Values. Each test parses JSON text with
 * parseJSON, decodes it with readAction, and then checks one of three things: the decoded variant,
 * the DecodingError kind and message, or the Value that writeAction produces. Type names are
 * matched without regard to case but are otherwise exact, and each error names the key path where
 * reading stopped. Written forms must be canonical and must decode to an equal Action through both
 * JSON text and an XML property list. Other cases fix each kind's ActionContext and privilege
 * flag, the raw names of contexts, and equality and hashing.
 */
#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace tallowick;

namespace {

// Parses the text and decodes it as an Action. Parse and decode errors are not caught here, and
// failureOf depends on them reaching it.
Action actionFromJSON(std::string_view json)
{
    Value value = parseJSON(json);
    return readAction(Reader(value));
}

// The kind and what() text of a caught DecodingError. When no error came, it is value-initialised:
// a zero kind and empty text.
struct Failure {
    DecodingErrorKind kind;
    std::string text;
};

// Expects decoding to throw and returns what was thrown. If decoding succeeds, ADD_FAILURE records
// a non-fatal failure and an empty Failure is returned. The caller's comparisons then fail too,
// and its loop still goes on to the remaining cases.
Failure failureOf(std::string_view json)
{
    try {
        actionFromJSON(json);
    } catch (const DecodingError& e) {
        return {e.kind(), e.what()};
    }
    ADD_FAILURE() << "no error for " << json;
    return {};
}

}  // namespace

TEST(Action, type_is_matched_in_any_mix_of_cases)
{
    for (const char* type : {"OpenURL", "openurl", "OPENURL", "oPeNuRl"}) {
        SCOPED_TRACE(type);
        Action action = actionFromJSON(std::string(R"({"Type":")") + type + R"(","URL":"https://x.example"})");
        EXPECT_EQ(action, Action(Action::OpenURL{"https://x.example"}));
    }
    // Full Unicode lower-casing: the Kelvin sign folds to "k".
    EXPECT_EQ(actionFromJSON("{\"Type\":\"COMPLETEWOR\u212AFLOW\"}"), Action(Action::CompleteWorkflow{}));
}

// Every rejected type gives dataCorrupted, and the message quotes the Type value exactly as
// written after a "Type: " prefix. The cases show that nothing is trimmed, no hyphen is dropped
// and no alias is accepted. "Deferral" is refused even though the C++ payload has that name; the
// accepted spelling is "Defer".
TEST(Action, unknown_types_quote_the_value_as_written_at_the_type_key)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {"case name instead of spelling", R"({"Type":"Deferral"})", "Type: Unknown action type 'Deferral'"},
        {"hyphen", R"({"Type":"Open-URL","URL":"x"})", "Type: Unknown action type 'Open-URL'"},
        {"blank is not trimmed", R"({"Type":" Restart"})", "Type: Unknown action type ' Restart'"},
        {"no aliases", R"({"Type":"Reboot"})", "Type: Unknown action type 'Reboot'"},
        {"empty", R"({"Type":""})", "Type: Unknown action type ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Failure f = failureOf(c.json);
        EXPECT_EQ(f.kind, DecodingErrorKind::dataCorrupted);
        EXPECT_EQ(f.text, c.error);
    }
}

// Each message is "<key path>: <reason>". The path is empty for the top-level value and carries an
// index inside arrays, so "Options[1]" is the second element, "60". The SetState pair shows the
// order of reading: with both keys missing, Key is reported before Value. An explicit null for a
// required key is valueNotFound rather than keyNotFound.
TEST(Action, missing_or_mistyped_keys_fail_in_reading_order)
{
    struct Case {
        const char* what;
        const char* json;
        DecodingErrorKind kind;
        const char* error;
    };
    const Case cases[] = {
        {"no Type", R"({"URL":"x"})", DecodingErrorKind::keyNotFound, "Type: required key missing"},
        {"Type a number", R"({"Type":3})", DecodingErrorKind::typeMismatch, "Type: expected String"},
        {"not a map", R"("Restart")", DecodingErrorKind::typeMismatch, ": expected Dictionary"},
        {"OpenURL without URL", R"({"Type":"OpenURL"})", DecodingErrorKind::keyNotFound,
         "URL: required key missing"},
        {"SetState without Value", R"({"Type":"SetState","Key":"k"})", DecodingErrorKind::keyNotFound,
         "Value: required key missing"},
        {"SetState reads Key first", R"({"Type":"SetState"})", DecodingErrorKind::keyNotFound,
         "Key: required key missing"},
        {"RunScript without ScriptID", R"({"Type":"RunScript","ID":"x"})", DecodingErrorKind::keyNotFound,
         "ScriptID: required key missing"},
        {"single number for Options", R"({"Type":"Defer","Options":30})", DecodingErrorKind::typeMismatch,
         "Options: expected Array"},
        {"text among Options", R"({"Type":"Defer","Options":[30,"60"]})", DecodingErrorKind::typeMismatch,
         "Options[1]: expected Int"},
        {"single text for Arguments", R"({"Type":"OpenApp","Arguments":"-a"})", DecodingErrorKind::typeMismatch,
         "Arguments: expected Array"},
        {"Confirm as a number", R"({"Type":"Restart","Confirm":0})", DecodingErrorKind::typeMismatch,
         "Confirm: expected Bool"},
        {"null required value", R"({"Type":"OpenFile","Path":null})", DecodingErrorKind::valueNotFound,
         "Path: missing String value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Failure f = failureOf(c.json);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.text, c.error);
    }
}

// An absent or null optional key takes its default. Defer becomes options 60, 240 and 1440, while
// an explicit empty array stays empty instead of defaulting. Restart, Logout and Shutdown default
// Confirm to true, and the writer emits that true explicitly. OpenApp's absent optional fields are
// left out of its written map.
TEST(Action, optional_keys_take_their_defaults)
{
    EXPECT_EQ(actionFromJSON(R"({"Type":"Defer"})"), Action(Action::Deferral{{60, 240, 1440}}));
    EXPECT_EQ(actionFromJSON(R"({"Type":"Defer","Options":null})"), Action(Action::Deferral{{60, 240, 1440}}));
    EXPECT_EQ(actionFromJSON(R"({"Type":"Defer","Options":[]})"), Action(Action::Deferral{{}}));
    for (const char* type : {"Restart", "Logout", "Shutdown"}) {
        SCOPED_TRACE(type);
        Action plain = actionFromJSON(std::string(R"({"Type":")") + type + "\"}");
        Action nullConfirm = actionFromJSON(std::string(R"({"Type":")") + type + R"(","Confirm":null})");
        EXPECT_EQ(plain, nullConfirm);
        EXPECT_EQ(writeAction(plain), parseJSON(std::string(R"({"Type":")") + type + R"(","Confirm":true})"));
    }
    Action app = actionFromJSON(R"({"Type":"OpenApp"})");
    EXPECT_EQ(app, Action(Action::OpenApp{}));
    EXPECT_EQ(writeAction(app), parseJSON(R"({"Type":"OpenApp"})"));
}

// Lower-case and upper-case type names are written back in one canonical spelling. Unknown keys
// such as "Extra" are dropped, and defaults become explicit keys in the output.
TEST(Action, writer_emits_canonical_forms)
{
    struct Case {
        const char* input;
        const char* written;
    };
    const Case cases[] = {
        {R"({"Type":"openurl","URL":"https://a.example","Extra":1})", R"({"Type":"OpenURL","URL":"https://a.example"})"},
        {R"({"Type":"opensettings","Pane":"FileVault"})", R"({"Type":"OpenSettings","Pane":"FileVault"})"},
        {R"({"Type":"openapp","BundleID":"org.gnome.Terminal","Path":"/usr/bin/x","Arguments":["-a","b"]})",
         R"({"Type":"OpenApp","BundleID":"org.gnome.Terminal","Path":"/usr/bin/x","Arguments":["-a","b"]})"},
        {R"({"Type":"openfile","Path":"/tmp/readme.txt"})", R"({"Type":"OpenFile","Path":"/tmp/readme.txt"})"},
        {R"({"Type":"runscript","ScriptID":"fix"})", R"({"Type":"RunScript","ScriptID":"fix"})"},
        {R"({"Type":"jamfpolicy","Event":"update"})", R"({"Type":"JamfPolicy","Event":"update"})"},
        {R"({"Type":"defer"})", R"({"Type":"Defer","Options":[60,240,1440]})"},
        {R"({"Type":"DEFER","Options":[]})", R"({"Type":"Defer","Options":[]})"},
        {R"({"Type":"restart","Confirm":false})", R"({"Type":"Restart","Confirm":false})"},
        {R"({"Type":"logout","Confirm":false})", R"({"Type":"Logout","Confirm":false})"},
        {R"({"Type":"shutdown"})", R"({"Type":"Shutdown","Confirm":true})"},
        {R"({"Type":"copytoclipboard","Text":"ticket 42"})", R"({"Type":"CopyToClipboard","Text":"ticket 42"})"},
        {R"({"Type":"setstate","Key":"k","Value":"v"})", R"({"Type":"SetState","Key":"k","Value":"v"})"},
        {R"({"Type":"completeworkflow"})", R"({"Type":"CompleteWorkflow"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Action action = actionFromJSON(c.input);
        Value written = writeAction(action);
        // The expected JSON text is first parsed and printed again, so both sides go through the
        // same toJSON formatting before the texts are compared.
        EXPECT_EQ(toJSON(written), toJSON(parseJSON(c.written)));
        // Back through JSON and through a property list: equal every time.
        Value viaJSON = parseJSON(toJSON(written));
        EXPECT_EQ(readAction(Reader(viaJSON)), action);
        Value viaPlist = parsePlist(toPlist(written, PlistFormat::xml));
        EXPECT_EQ(readAction(Reader(viaPlist)), action);
    }
}

// Maps all thirteen kinds to where they run. The opening, power and clipboard kinds run in the
// user context. RunScript and the policy-event kind run as root and are the only privileged
// entries in this table. Deferral, SetState and CompleteWorkflow run in the engine.
TEST(Action, context_and_privilege_follow_the_kind)
{
    struct Case {
        Action action;
        ActionContext context;
        bool privileged;
    };
    const Case cases[] = {
        {Action::OpenURL{"u"}, ActionContext::user, false},
        {Action::OpenSettings{"p"}, ActionContext::user, false},
        {Action::OpenApp{}, ActionContext::user, false},
        {Action::OpenFile{"f"}, ActionContext::user, false},
        {Action::RunScript{"s"}, ActionContext::root, true},
        {Action::JamfPolicy{"e"}, ActionContext::root, true},
        {Action::Deferral{}, ActionContext::engine, false},
        {Action::Restart{}, ActionContext::user, false},
        {Action::Logout{}, ActionContext::user, false},
        {Action::Shutdown{}, ActionContext::user, false},
        {Action::CopyToClipboard{"t"}, ActionContext::user, false},
        {Action::SetState{"k", "v"}, ActionContext::engine, false},
        {Action::CompleteWorkflow{}, ActionContext::engine, false},
    };
    for (const Case& c : cases) {
        // typeName labels each case in the failure trace, since the cases have no names of their
        // own.
        SCOPED_TRACE(std::string(c.action.typeName()));
        EXPECT_EQ(c.action.context(), c.context);
        EXPECT_EQ(c.action.isPrivileged(), c.privileged);
    }
}

// Raw context values are matched with exact case, unlike action type names. "Root" and the empty
// string both give nullopt.
TEST(Action, context_raw_values_match_exactly)
{
    EXPECT_EQ(rawValue(ActionContext::engine), "engine");
    EXPECT_EQ(actionContextFromRawValue("root"), ActionContext::root);
    EXPECT_EQ(actionContextFromRawValue("Root"), std::nullopt);
    EXPECT_EQ(actionContextFromRawValue(""), std::nullopt);
}

TEST(Action, equality_and_hashing_are_by_kind_and_payload)
{
    // Same payload shape, different kinds.
    EXPECT_NE(Action(Action::Restart{true}), Action(Action::Logout{true}));
    // The same text "/x" placed in the first field and then in the second must give unequal
    // Actions. The Deferral pair shows that option order matters too.
    EXPECT_NE(Action(Action::OpenApp{std::nullopt, "/x", {}}), Action(Action::OpenApp{"/x", std::nullopt, {}}));
    EXPECT_NE(Action(Action::Deferral{{60, 240}}), Action(Action::Deferral{{240, 60}}));

    // Hashing agrees with equality. The two decodes differ only in the case of the type name, so
    // they are equal and the set keeps one of them. Together with CompleteWorkflow, the set holds
    // 2 elements.
    std::unordered_set<Action> set;
    set.insert(actionFromJSON(R"({"Type":"Defer","Options":[5]})"));
    set.insert(actionFromJSON(R"({"Type":"defer","Options":[5]})"));
    set.insert(Action::CompleteWorkflow{});
    EXPECT_EQ(set.size(), 2u);
}
