/*
 * Tests how a configuration document is read from and written to a generic Value tree.
 * documentFrom parses JSON and passes the tree to readConfigDocument, and each test checks the
 * resulting record, its canonical written form or the error it raises. The cases cover an empty
 * map, an empty Settings map, and lists given as one map or with duplicate IDs. They also check
 * that the first decoding failure ends the whole read with a key path, and that a fixture holding
 * every record kind reads alike from JSON and a property list and round-trips through JSON and
 * both plist forms.
 */
#include "TallowickKit/Model/ConfigDocument.hpp"

#include "ModelTestSupport.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace tallowick {
namespace {

using testing::expectDecodingFailures;
using testing::readJSON;

// Shorthand so each test can start from a JSON literal; readConfigDocument is handed to readJSON
// as the function that decodes the parsed tree.
ConfigDocument documentFrom(const std::string& json) { return readJSON(json, readConfigDocument); }

using testing::fixture;

TEST(ConfigDocument, empty_map_is_an_empty_document)
{
    ConfigDocument document = documentFrom("{}");
    // An empty map gives the default document, and both optional sections, settings and branding,
    // stay absent.
    EXPECT_EQ(document, ConfigDocument{});
    EXPECT_FALSE(document.settings);
    EXPECT_FALSE(document.branding);
    // The writer emits all four lists even when they are empty, and leaves out the absent Settings
    // and Branding sections, so the empty document writes as exactly this text.
    EXPECT_EQ(toJSON(writeConfigDocument(document)), R"({"Scripts":[],"Dialogs":[],"Workflows":[],"Conditions":[]})");
    // Other top-level keys are ignored.
    EXPECT_EQ(documentFrom(R"({"PayloadType":"x","settings":{"LogLevel":"bogus"}})"), ConfigDocument{});
}

TEST(ConfigDocument, an_empty_settings_map_is_present_with_defaults)
{
    // A Settings map that is present but empty still makes settings engaged, holding the same
    // values as a default-built Settings.
    ConfigDocument document = documentFrom(R"({"Settings":{}})");
    ASSERT_TRUE(document.settings);
    EXPECT_EQ(*document.settings, Settings{});
    // An explicit null is treated like a missing key, so settings stays absent.
    EXPECT_FALSE(documentFrom(R"({"Settings":null})").settings);
}

TEST(ConfigDocument, lists_follow_the_list_rule_and_keep_duplicates)
{
    // A single map where a list is expected is read as a list of one.
    ConfigDocument single = documentFrom(R"({"Dialogs":{"ID":"d","Title":"T"}})");
    ASSERT_EQ(single.dialogs.size(), 1u);
    EXPECT_EQ(single.dialogs[0].id, "d");
    EXPECT_TRUE(documentFrom(R"({"Dialogs":[]})").dialogs.empty());

    // Both scripts with the ID "s" are kept, in document order; the document itself does not merge
    // or reject duplicate IDs.
    ConfigDocument twice = documentFrom(R"({"Scripts":[{"ID":"s","Path":"/a"},{"ID":"s","Path":"/b"}]})");
    ASSERT_EQ(twice.scripts.size(), 2u);
    EXPECT_EQ(twice.scripts[0].path, "/a");
    EXPECT_EQ(twice.scripts[1].path, "/b");
}

TEST(ConfigDocument, first_failure_fails_the_whole_document)
{
    // Each case gives a label, the JSON input, the expected error kind and the expected "path:
    // reason" message. The first case shows that Settings is read before Dialogs, so the bad
    // LogLevel is reported even though the dialog with a numeric Title comes first in the text. A
    // single map read as a list gets a path without a position, as in "Scripts.ID". A failure at
    // the root has an empty path, so the message starts with ": ".
    expectDecodingFailures(
        {
        {"a bad log level fails before any dialog is read",
         R"({"Dialogs":[{"Title":5}],"Settings":{"LogLevel":"Info"}})", DecodingErrorKind::dataCorrupted,
         "Settings.LogLevel: Unknown log level 'Info'"},
        {"the top level must be a map", "[]", DecodingErrorKind::typeMismatch, ": expected Dictionary"},
        {"second script without an id", R"({"Scripts":[{"ID":"a","Path":"/a"},{"Path":"/b"}]})",
         DecodingErrorKind::keyNotFound, "Scripts[1].ID: required key missing"},
        {"a single script map without an id", R"({"Scripts":{"Content":"x"}})", DecodingErrorKind::keyNotFound,
         "Scripts.ID: required key missing"},
        {"stage without a dialog", R"({"Workflows":[{"ID":"w","Stages":[{"DialogID":"a"},{}]}]})",
         DecodingErrorKind::keyNotFound, "Workflows[0].Stages[1].DialogID: required key missing"},
        {"unknown trigger text", R"({"Workflows":[{"ID":"w","Triggers":["logon"]}]})",
         DecodingErrorKind::dataCorrupted, "Workflows[0].Triggers[0]: Unknown trigger 'logon'"},
        {"unknown trigger type", R"({"Workflows":[{"ID":"w","Triggers":[{"Type":"logon"}]}]})",
         DecodingErrorKind::dataCorrupted, "Workflows[0].Triggers[0].Type: Unknown trigger 'logon'"},
        {"unknown condition type", R"({"Conditions":[{"ID":"c","Type":"diskFree"}]})",
         DecodingErrorKind::dataCorrupted, "Conditions[0].Type: Unknown condition type 'diskFree'"},
        {"unknown operator", R"({"Conditions":{"ID":"c","Any":[{"Type":"uptimeDays","Operator":"=>"}]}})",
         DecodingErrorKind::dataCorrupted, "Conditions.Any[0].Operator: Unknown operator '=>'"},
        {"unknown action type",
         R"({"Dialogs":[{"ID":"d","Title":"T","Buttons":[{"ID":"b","Label":"B","Actions":[{"Type":"Open"}]}]}]})",
         DecodingErrorKind::dataCorrupted, "Dialogs[0].Buttons[0].Actions[0].Type: Unknown action type 'Open'"},
        {"a nested mismatch is passed on unchanged", R"({"Dialogs":[{"ID":"d","Title":"T","Buttons":5}]})",
         DecodingErrorKind::typeMismatch, "Dialogs[0].Buttons: expected Dictionary"},
        },
        [](const std::string& json) { documentFrom(json); });
}

// The strongest single check of the model: one document with every record
// kind, every action, trigger and condition type, read from JSON and from a
// property list, written back in both forms and read again.
TEST(ConfigDocument, rich_document_reads_equally_from_json_and_plist_and_round_trips)
{
    // The same fixture content is stored in both formats, so both must decode to one equal
    // document.
    Value jsonValue = parseJSON(fixture("documents-everything.json"));
    Value plistValue = parsePlist(fixture("documents-everything.plist"));
    ConfigDocument fromJSON = readConfigDocument(Reader(jsonValue));
    ConfigDocument fromPlist = readConfigDocument(Reader(plistValue));
    EXPECT_EQ(fromJSON, fromPlist);
    // Equal documents must also hash equally, or they would not work as keys in hashed containers.
    EXPECT_EQ(std::hash<ConfigDocument>{}(fromJSON), std::hash<ConfigDocument>{}(fromPlist));

    // Asserted rather than expected, because the counts below would be meaningless if either
    // section were missing.
    ASSERT_TRUE(fromJSON.settings && fromJSON.branding);
    EXPECT_EQ(fromJSON.scripts.size(), 2u);
    EXPECT_EQ(fromJSON.dialogs.size(), 4u);
    EXPECT_EQ(fromJSON.workflows.size(), 2u);
    EXPECT_EQ(fromJSON.conditions.size(), 4u);
    // The trigger count matches allTriggerKinds and each kind is found by hasTrigger, so the first
    // workflow lists every kind.
    EXPECT_EQ(fromJSON.workflows[0].triggers.size(), allTriggerKinds.size());
    for (TriggerKind kind : allTriggerKinds)
        EXPECT_TRUE(fromJSON.workflows[0].hasTrigger(kind)) << rawValue(kind);
    // Collects the leaf types of every named condition's tree, so each ConditionType only has to
    // appear in some leaf of some condition.
    std::vector<ConditionType> seen;
    for (const NamedCondition& named : fromJSON.conditions)
        for (const ConditionLeaf& leaf : named.condition.leaves())
            seen.push_back(leaf.type);
    for (ConditionType type : allConditionTypes)
        EXPECT_NE(std::find(seen.begin(), seen.end(), type), seen.end()) << rawValue(type);
    // A set of type names counts distinct action types across all actions in every dialog, however
    // often each type repeats.
    std::set<std::string> actionTypes;
    for (const Dialog& dialog : fromJSON.dialogs)
        for (const Action& action : dialog.allActions())
            actionTypes.emplace(action.typeName());
    EXPECT_EQ(actionTypes.size(), 13u);

    // Written once, then passed through JSON text, an XML plist and a binary plist; each path must
    // read back equal to the original.
    Value written = writeConfigDocument(fromJSON);
    Value viaJSON = parseJSON(toJSON(written));
    EXPECT_EQ(readConfigDocument(Reader(viaJSON)), fromJSON);
    Value viaXML = parsePlist(toPlist(written, PlistFormat::xml));
    EXPECT_EQ(readConfigDocument(Reader(viaXML)), fromJSON);
    Value viaBinary = parsePlist(toPlist(written, PlistFormat::binary));
    EXPECT_EQ(readConfigDocument(Reader(viaBinary)), fromJSON);
    // Written once more, the canonical form does not change.
    EXPECT_EQ(toJSON(writeConfigDocument(readConfigDocument(Reader(viaJSON)))), toJSON(written));
}

}  // namespace
}  // namespace tallowick
