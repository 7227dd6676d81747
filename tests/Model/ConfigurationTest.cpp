/*
 * Tests Configuration, the record that holds settings, branding, ID-keyed maps of scripts,
 * dialogs, workflows and conditions, plus its sources and issues. Configuration::empty must hand
 * each caller its own default copy, including when it is first called from several threads at
 * once. writeConfiguration and readConfiguration must round-trip through JSON and property lists
 * with equal value and hash. The coded form, and a ConfigSource's, must fail when any of its keys
 * is missing.
 */
#include "TallowickKit/Model/Configuration.hpp"

#include "ModelTestSupport.hpp"

#include <thread>

namespace tallowick {
namespace {

using testing::expectDecodingError;
using testing::readJSON;

TEST(Configuration, empty_has_defaults_and_nothing_else)
{
    Configuration empty = Configuration::empty();
    // A default Settings and Branding followed by six empty members must be the same value that
    // empty() returns.
    Configuration built{Settings{}, Branding{}, {}, {}, {}, {}, {}, {}};
    EXPECT_EQ(empty, built);
    EXPECT_TRUE(empty.branding.allowedMediaHosts.empty());
    EXPECT_FALSE(empty.branding.organizationName);

    // Every use gets its own copy, also when many threads ask first.
    std::vector<std::thread> threads;
    // Four threads call empty() at the same time; each must get a copy with no workflows.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { EXPECT_TRUE(Configuration::empty().workflows.empty()); });
    for (std::thread& thread : threads)
        thread.join();
    // Changing one copy must not leak into later calls, which still see the default maxMediaSizeMB
    // of 500.
    Configuration mine = Configuration::empty();
    mine.settings.maxMediaSizeMB = 1;
    EXPECT_EQ(Configuration::empty().settings.maxMediaSizeMB, 500);
}

TEST(Configuration, coded_form_round_trips)
{
    Configuration configuration = Configuration::empty();
    configuration.settings.logLevel = LogLevel::notice;
    configuration.branding.allowedMediaHosts = {"*.example.org"};
    configuration.scripts.insert_or_assign("s", Script{"s", ScriptRunAs::user, "echo", std::nullopt, 5, {}});
    configuration.dialogs.insert_or_assign("d", readJSON(R"({"ID":"d","Title":"Hello"})", readDialog));
    configuration.workflows.insert_or_assign("w", readJSON(R"({"ID":"w","DialogID":"d","Triggers":"login"})", readWorkflow));
    configuration.conditions["c"] = Condition::ref("other");
    configuration.conditions["other"] = readJSON(R"({"Type":"always"})", readCondition);
    configuration.sources = {ConfigSource{"com.copperfen.Tallowick", "/tmp/x.json", true},
                             ConfigSource{"com.copperfen.Tallowick.extra", "/p.plist", false}};
    configuration.issues = {ConfigIssue{ConfigIssue::Severity::warning, "Workflow.w", "m"}};

    // The top-level keys of the coded form are lower-case, while nested records keep their own
    // capitalised keys such as LogLevel.
    Value written = writeConfiguration(configuration);
    const ValueMap& map = *written.getMap();
    for (const char* key : {"settings", "branding", "scripts", "dialogs", "workflows", "conditions", "sources", "issues"})
        EXPECT_TRUE(map.contains(key)) << key;
    EXPECT_TRUE(map.find("settings")->getMap()->contains("LogLevel"));
    EXPECT_EQ(*map.find("conditions")->getMap()->find("c"), Value("other"));
    // Round-trips through JSON text; the hash check below it also rules out a hash that ignores
    // content, since a filled configuration must hash unlike the empty one.
    Configuration back = testing::throughJSON(configuration, writeConfiguration, readConfiguration);
    EXPECT_EQ(back, configuration);
    EXPECT_EQ(std::hash<Configuration>{}(back), std::hash<Configuration>{}(configuration));
    EXPECT_NE(std::hash<Configuration>{}(back), std::hash<Configuration>{}(Configuration::empty()));
    EXPECT_EQ(testing::throughPlist(configuration, writeConfiguration, readConfiguration), configuration);
}

TEST(Configuration, coded_forms_need_every_key)
{
    // A ConfigSource without "trusted" fails with keyNotFound at that key's path, because the key
    // has no default.
    expectDecodingError([] { readJSON(R"({"domain":"d","path":"p"})", readConfigSource); },
                        DecodingErrorKind::keyNotFound, "trusted: required key missing");
    // Removes each top-level key in turn from a fully written empty configuration. Each removal
    // must be reported as missing at the top-level path, so none of the keys falls back to a
    // default.
    Value full = writeConfiguration(Configuration::empty());
    for (const char* key : {"settings", "branding", "scripts", "dialogs", "workflows", "conditions", "sources", "issues"}) {
        SCOPED_TRACE(key);
        Value missing = full;
        missing.getMap()->remove(key);
        expectDecodingError([&] { readConfiguration(Reader(missing)); }, DecodingErrorKind::keyNotFound,
                            std::string(key) + ": required key missing");
    }
    // A complete source reads back and writes with its keys in the order domain, path, trusted.
    ConfigSource source = readJSON(R"({"domain":"d","path":"p","trusted":false})", readConfigSource);
    EXPECT_EQ(source, (ConfigSource{"d", "p", false}));
    EXPECT_EQ(toJSON(writeConfigSource(source)), R"({"domain":"d","path":"p","trusted":false})");
}

}  // namespace
}  // namespace tallowick
