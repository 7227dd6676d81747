// The JSON Schema of configuration documents (packaging/) against the code
// and the documentation: each record's definition has exactly the keys its
// reader looks up, its fixed sets are the readers' values, `tallowick schema`
// prints the file the package installs, and Debian's own validator
// (python3-jsonschema) accepts the examples, the documentation's examples,
// the pictures' dialogs and a document that uses every key.

#include "Docs/DocsSupport.hpp"
#include "Docs/ReferenceText.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"
#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Model/ConfigDocument.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallowick::test {
namespace {

const std::string schemaFile = "packaging/configuration.schema.json";

const Value& schema() {
    static const Value parsed = parseJSON(readTextFile(sourcePath(schemaFile)));
    return parsed;
}

const ValueMap& definition(const std::string& name) {
    const Value* found = schema().getMap()->find("definitions")->getMap()->find(name);
    if (!found || !found->getMap())
        throw std::runtime_error("the schema has no definition " + name);
    return *found->getMap();
}

// The keys of a definition's "properties", but "$schema", which a file may
// hold for its editor.
std::set<std::string> propertyNames(const ValueMap& record) {
    std::set<std::string> names;
    if (const Value* properties = record.find("properties"))
        for (const ValueMapEntry& entry : *properties->getMap())
            if (entry.key != "$schema")
                names.insert(entry.key);
    return names;
}

// The values of a fixed set in a schema: an "enum", or the "enum" among the
// alternatives of an "anyOf" (another one takes any letter case, another
// one stands for an absent value), followed through a "$ref".
std::vector<std::string> enumValues(const ValueMap& node) {
    const std::string prefix = "#/definitions/";
    if (const Value* target = node.find("$ref"))
        return enumValues(definition(target->getText()->substr(prefix.size())));
    std::vector<std::string> values;
    if (const Value* list = node.find("enum")) {
        for (const Value& value : *list->getArray())
            values.push_back(*value.getText());
        return values;
    }
    if (const Value* alternatives = node.find("anyOf")) {
        for (const Value& alternative : *alternatives->getArray())
            if (alternative.getMap()->contains("enum"))
                return enumValues(*alternative.getMap());
        for (const Value& alternative : *alternatives->getArray()) {
            const Value* target = alternative.getMap()->find("$ref");
            if (target && *target->getText() != prefix + "Absent")
                return enumValues(*alternative.getMap());
        }
    }
    throw std::runtime_error("no fixed set of values");
}

TEST(ConfigurationSchema, each_records_definition_has_exactly_the_keys_its_reader_looks_up) {
    for (const RecordKeys* record : documentRecordKeys()) {
        std::set<std::string> read;
        for (std::string_view key : record->keys)
            read.emplace(key);
        EXPECT_EQ(propertyNames(definition(std::string(record->record))), read)
            << "the definition of " << record->record;
    }
    // A named condition's map holds its "ID" and the keys of a condition or
    // of a test: the two forms it may take name theirs.
    std::set<std::string> group = propertyNames(definition("Condition"));
    group.insert("ID");
    EXPECT_EQ(propertyNames(definition("NamedGroup")), group);
    std::set<std::string> test = propertyNames(definition("ConditionTest"));
    test.insert("ID");
    EXPECT_EQ(propertyNames(definition("NamedTest")), test);
}

TEST(ConfigurationSchema, its_fixed_sets_are_the_values_the_readers_take) {
    for (const auto& [name, values] : codeValues()) {
        const std::string record = name.substr(0, name.find('.'));
        const std::string key = name.substr(name.find('.') + 1);
        if (name == "Media.SFSymbol")
            continue;  // any text: a name outside the table shows no icon
        const Value* property = definition(record).find("properties")->getMap()->find(key);
        ASSERT_TRUE(property) << name;
        std::vector<std::string> listed = enumValues(*property->getMap());
        if (name == "ConditionTest.Operator") {
            // The symbols and the other spellings of each.
            for (const std::string& symbol : values)
                EXPECT_TRUE(asSet(listed).contains(symbol)) << name << " " << symbol;
            continue;
        }
        EXPECT_EQ(asSet(listed), asSet(values)) << "the values of " << name;
    }
}

// Debian's validator on documents: each path with the status it gives.
std::map<std::string, bool> schemaAccepts(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> arguments = {sourcePath("tests/Docs/check-schema.py").string(),
                                          sourcePath(schemaFile).string()};
    for (const std::filesystem::path& file : files)
        arguments.push_back(file.string());
    const ChildResult result = runChild("/usr/bin/python3", arguments);
    std::map<std::string, bool> accepted;
    for (const std::filesystem::path& file : files)
        accepted[file.string()] = result.out.find(file.string() + ": ") == std::string::npos;
    return accepted;
}

// The schema takes what the reader takes: a value it reads as absent (null,
// a text of blanks, an empty list or map, in a list too) where a key may be
// absent, and a key only in its own spelling. The one difference: a key the
// reader does not know, which it ignores, the schema refuses, so that an
// editor shows the misspelling.
TEST(ConfigurationSchema, takes_the_spellings_and_the_empty_values_the_reader_takes) {
    struct Case {
        const char* what;
        const char* document;
        bool read;
        bool schema;
    };
    const Case cases[] = {
        {"a key in its own spelling", R"({"Dialogs": [{"ID": "d", "Title": "T", "Subtitle": "S"}]})", true, true},
        {"null for a key that may be absent", R"({"Dialogs": [{"ID": "d", "Title": "T", "Subtitle": null}]})", true,
         true},
        {"a text of blanks for a key that may be absent",
         R"({"Dialogs": [{"ID": "d", "Title": "T", "Subtitle": " \t"}]})", true, true},
        {"an empty list", R"({"Dialogs": [{"ID": "d", "Title": "T", "Buttons": []}]})", true, true},
        {"an empty map", R"({"Settings": {}, "Dialogs": [{"ID": "d", "Title": "T"}]})", true, true},
        {"null and blanks in a list are left out",
         R"({"Dialogs": [null, {"ID": "d", "Title": "T", "Buttons": [{"ID": "ok", "Label": "OK"}, "  "]}]})", true,
         true},
        {"a language of blanks is left out", R"({"Dialogs": [{"ID": "d", "Title": {"en": "T", "de": " "}}]})", true,
         true},
        {"a required key of blanks is missing", R"({"Dialogs": [{"ID": "d", "Title": ""}]})", false, false},
        {"a required key null is missing", R"({"Dialogs": [{"ID": "d", "Title": null}]})", false, false},
        {"a required key in another letter case is missing",
         R"({"Dialogs": [{"ID": "d", "Title": "T"}], "Workflows": [{"ID": "w", "Stages": [{"dialogid": "d"}]}]})",
         false, false},
        {"a fixed value in another letter case", R"({"Dialogs": [{"ID": "d", "Title": "T", "Style": "Window"}]})",
         false, false},
        {"a trigger type in any letter case",
         R"({"Dialogs": [{"ID": "d", "Title": "T"}], "Workflows": [{"ID": "w", "DialogID": "d", "Triggers": ["LOGIN"]}]})",
         true, true},
        {"a key in another letter case is unknown: ignored, and refused by the schema",
         R"({"Dialogs": [{"ID": "d", "Title": "T", "subtitle": "S"}]})", true, false},
    };
    TempDirectory dir("schema-reader");
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        files.push_back(dir.write("case-" + std::to_string(i) + ".json", cases[i].document));
    const std::map<std::string, bool> schema = schemaAccepts(files);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string failure;
        try {
            (void)ConfigLoader::load(files[i]);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure.empty(), c.read) << failure;
        EXPECT_EQ(schema.at(files[i].string()), c.schema);
    }
}

TEST(ConfigurationSchema, tallowick_schema_prints_the_file_the_package_installs) {
    const ChildResult result = runCli({"schema"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, readTextFile(sourcePath(schemaFile)));
}

TEST(ConfigurationSchema, debians_validator_accepts_the_examples_and_the_documentations_examples) {
    TempDirectory dir("docs-schema");
    std::vector<std::string> arguments = {sourcePath("tests/Docs/check-schema.py").string(),
                                          sourcePath(schemaFile).string()};
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("examples")))
        if (entry.path().extension() == ".json")
            arguments.push_back(entry.path().string());
    arguments.push_back(sourcePath("tests/fixtures/model/documents-everything.json").string());
    for (const std::string page : {"docs/configuration.md", "README.md"}) {
        const ReferenceText text = ReferenceText::read(sourcePath(page));
        for (const JSONExample& example : text.examples) {
            std::string name = page + "-line-" + std::to_string(example.line) + ".json";
            std::replace(name.begin(), name.end(), '/', '-');
            arguments.push_back(dir.write(name, toJSON(wrappedExample(example), {2})).string());
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("docs/images")))
        if (entry.path().extension() == ".json")
            arguments.push_back(entry.path().string());
    // Debian's interpreter and its python3-jsonschema, whatever else is on
    // the path.
    const ChildResult result = runChild("/usr/bin/python3", arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

} // namespace
} // namespace tallowick::test
