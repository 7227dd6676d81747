// The configuration reference (docs/configuration.md) against the code: its
// tables of keys name exactly the keys each record's reader looks up, its
// lists of values are the values the readers take, and each of its examples
// (and the README's), run through `tallowick validate`, has no error (a
// whole file: no finding at all).

#include "Docs/DocsSupport.hpp"
#include "Docs/ReferenceText.hpp"
#include "TallowickKit/Model/ConfigDocument.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tallowick::test {
namespace {

const ReferenceText& reference() {
    static const ReferenceText text = ReferenceText::read(sourcePath("docs/configuration.md"));
    return text;
}

TEST(ConfigurationReference, each_record_lists_exactly_the_keys_its_reader_looks_up) {
    std::set<std::string> records;
    for (const RecordKeys* record : documentRecordKeys()) {
        const std::string name(record->record);
        records.insert(name);
        const auto documented = reference().keys.find(name);
        if (documented == reference().keys.end()) {
            ADD_FAILURE() << "the reference has no table \"The keys of a `" << name << "`:\"";
            continue;
        }
        std::set<std::string> keys;
        for (const KeyRow& row : documented->second)
            EXPECT_TRUE(keys.insert(row.key).second) << name << " lists " << row.key << " twice";
        std::set<std::string> read;
        for (std::string_view key : record->keys)
            read.emplace(key);
        EXPECT_EQ(keys, read) << "the keys of " << name;
    }
    for (const auto& [name, rows] : reference().keys)
        EXPECT_TRUE(records.contains(name)) << "the reference lists keys of " << name << ", which no reader has";
}

// A key whose type is written "one of `a`, `b`" lists its values there;
// longer lists have a table of their own ("The values of `Record.Key`:").
TEST(ConfigurationReference, every_value_of_a_fixed_set_is_the_codes_and_every_set_is_listed) {
    std::set<std::string> listed;
    auto compare = [&](const std::string& name, const std::vector<std::string>& documented) {
        listed.insert(name);
        const auto code = codeValues().find(name);
        if (code == codeValues().end()) {
            ADD_FAILURE() << "the reference lists values of " << name << ", which the test does not know";
            return;
        }
        EXPECT_EQ(documented.size(), asSet(documented).size()) << name << " lists a value twice";
        EXPECT_EQ(asSet(documented), asSet(code->second)) << "the values of " << name;
    };
    for (const auto& [record, rows] : reference().keys)
        for (const KeyRow& row : rows)
            if (row.type.rfind("one of `", 0) == 0)
                compare(record + "." + row.key, backticked(row.type));
    for (const auto& [name, values] : reference().values)
        compare(name, values);
    for (const auto& [name, values] : codeValues())
        EXPECT_TRUE(listed.contains(name)) << "the reference does not list the values of " << name;
}

TEST(ConfigurationReference, its_examples_are_accepted_by_tallowick_validate) {
    ASSERT_GE(reference().examples.size(), 20u);
    expectAcceptedByValidate(reference().examples, "docs/configuration.md");
}

TEST(ConfigurationReference, the_readmes_first_workflow_is_accepted_by_tallowick_validate) {
    const ReferenceText readme = ReferenceText::read(sourcePath("README.md"));
    ASSERT_EQ(readme.examples.size(), 1u);
    expectAcceptedByValidate(readme.examples, "README.md");
}

} // namespace
} // namespace tallowick::test
