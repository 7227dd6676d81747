// The merge of configuration documents by priority and the scan of
// managed-preference directories, on real files in a temporary tree.

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigMerger.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include "IssueTexts.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

// Base domain that every source below either is or extends with a dot. A name like
// "com.copperfen.TallowickX" shares the prefix but has no dot after it, so it counts as another
// product.
const std::string base = "com.copperfen.Tallowick";

// Parses JSON text through the loader and takes the ConfigDocument alternative of the result.
// std::get throws if the loader returned anything else, so callers pass only text that loads.
ConfigDocument document(const char* json) {
    return std::get<ConfigDocument>(ConfigLoader::load(std::string(json), "json"));
}

// Every source built here has the same path "/p", so any order the merge produces comes from
// domain and trust alone.
ConfigMerger::SourcePair pair(std::string domain, bool trusted, const char* json) {
    return {ConfigSource{std::move(domain), "/p", trusted}, document(json)};
}

using testing::texts;

// The merge findings of a configuration, without the validator's: records
// here are deliberately incomplete, so the validator has much to say.
std::vector<std::string> mergeFindings(const Configuration& config) {
    // Keeps only texts that name the base domain, which are the merge's own findings. Validator
    // findings are located as "Workflow.w" and the like, so they carry no domain and drop out.
    std::vector<std::string> out;
    for (const std::string& text : texts(config.issues))
        if (text.find("com.copperfen.Tallowick") != std::string::npos)
            out.push_back(text);
    return out;
}

// Renders each merged source in order, adding " (user)" when it is untrusted, so one vector
// comparison checks both the order and the trust.
std::vector<std::string> domainsOf(const Configuration& config) {
    std::vector<std::string> out;
    for (const ConfigSource& source : config.sources)
        out.push_back(source.domain + (source.trusted ? "" : " (user)"));
    return out;
}

// Six sources, each given out of order, with the base domain at both trust levels and ".a" at
// both.
TEST(ConfigMerger, sources_are_ordered_base_domain_first_then_trust_then_name) {
    std::vector<ConfigMerger::SourcePair> pairs = {
        pair(base + ".b", true, "{}"),  pair(base + ".a", false, "{}"), pair(base, false, "{}"),
        pair(base + ".a", true, "{}"),  pair(base, true, "{}"),         pair(base + ".B", true, "{}"),
    };
    // Expected order: base-domain sources first, trusted before untrusted. Sub-domains follow by
    // name in byte order, so ".B" (uppercase sorts first) comes before ".a" and ".b". Within one
    // name, trusted comes before untrusted. The untrusted ".a" still precedes the trusted ".b", so
    // among sub-domains the name outranks trust.
    EXPECT_EQ(domainsOf(ConfigMerger::merge(pairs)),
              (std::vector<std::string>{base, base + " (user)", base + ".B", base + ".a", base + ".a (user)",
                                        base + ".b"}));
}

// Same domain and same trust: nothing separates the two, so the merge keeps their given order and
// the first one's dialog "d" wins.
TEST(ConfigMerger, equal_sources_keep_their_given_order) {
    std::vector<ConfigMerger::SourcePair> pairs = {
        {ConfigSource{base, "/first", true}, document(R"({"Dialogs":{"ID":"d","Title":"one"}})")},
        {ConfigSource{base, "/second", true}, document(R"({"Dialogs":{"ID":"d","Title":"two"}})")},
    };
    Configuration config = ConfigMerger::merge(pairs);
    ASSERT_EQ(config.sources.size(), 2u);
    EXPECT_EQ(config.sources[0].path, "/first");
    // The expected title is decoded from a fresh document rather than written as a literal,
    // because the title is a LocalizedText, not a plain string.
    EXPECT_EQ(config.dialogs.at("d").title, document(R"({"Dialogs":{"ID":"d","Title":"one"}})").dialogs[0].title);
}

TEST(ConfigMerger, the_first_definition_wins_and_each_loser_is_reported_at_its_source) {
    std::vector<ConfigMerger::SourcePair> pairs = {
        pair(base + ".sub", true, R"({"Settings":{"LogLevel":"error"},"Branding":{"OrganizationName":"Sub"},
            "Scripts":{"ID":"s","Content":"true"},"Dialogs":[{"ID":"d","Title":"T"},{"ID":"d","Title":"U"}],
            "Workflows":{"ID":"w"},"Conditions":{"ID":"c","Type":"always"}})"),
        pair(base, false, R"({"Settings":{"LogLevel":"debug"},"Scripts":[{"ID":"u1","Content":"true"},
            {"ID":"s","Content":"true"}],"Dialogs":{"ID":"d","Title":"V"},"Workflows":{"ID":"w"},
            "Conditions":{"ID":"c","Type":"never"}})"),
    };
    // Base comes first although untrusted, so its settings, dialog "d", workflow "w" and condition
    // "c" all beat the sub-domain's.
    Configuration config = ConfigMerger::merge(pairs);
    // The user-level base domain comes first: its settings win over the
    // computer-level sub-domain's, while its scripts are refused.
    EXPECT_EQ(config.settings.logLevel, LogLevel::debug);
    // Only the sub-domain defines branding, so nothing contests it.
    EXPECT_EQ(config.branding.organizationName, "Sub");
    // Both of base's scripts are refused for trust, so the sub-domain's "s" meets no earlier
    // definition and is the only script kept.
    EXPECT_EQ(config.scripts.size(), 1u);
    EXPECT_TRUE(config.scripts.contains("s"));
    ConditionLeaf never;
    never.type = ConditionType::never;
    // Condition "c" comes from base ("never"), not from the sub-domain ("always").
    EXPECT_EQ(config.conditions.at("c"), Condition::leaf(never));
    // Findings follow source order: base's two refusals first, in list order. Then come the
    // sub-domain's losses in the order settings, dialogs, workflows, conditions. Each of the
    // sub-domain's two "d" dialogs loses separately, hence two identical lines. Its script "s" is
    // not reported, because base's "s" was refused.
    EXPECT_EQ(mergeFindings(config),
              (std::vector<std::string>{
                  "[error] com.copperfen.Tallowick Scripts.u1: Scripts are only accepted from computer-level "
                  "managed preferences",
                  "[error] com.copperfen.Tallowick Scripts.s: Scripts are only accepted from computer-level "
                  "managed preferences",
                  "[warning] com.copperfen.Tallowick.sub: Settings ignored (already defined by a "
                  "higher-priority domain)",
                  "[error] com.copperfen.Tallowick.sub Dialog.d: Duplicate ID; the definition from a "
                  "higher-priority domain is used",
                  "[error] com.copperfen.Tallowick.sub Dialog.d: Duplicate ID; the definition from a "
                  "higher-priority domain is used",
                  "[error] com.copperfen.Tallowick.sub Workflow.w: Duplicate ID; the definition from a "
                  "higher-priority domain is used",
                  "[error] com.copperfen.Tallowick.sub Condition.c: Duplicate ID; the definition from a "
                  "higher-priority domain is used",
              }));
}

// Both sources are trusted, so base wins on order alone. The losers, branding and script "s" of
// ".x", are reported at ".x".
TEST(ConfigMerger, duplicate_scripts_and_branding_of_trusted_sources_are_reported) {
    Configuration config = ConfigMerger::merge({
        pair(base, true, R"({"Branding":{"OrganizationName":"A"},"Scripts":{"ID":"s","Content":"a"}})"),
        pair(base + ".x", true, R"({"Branding":{"OrganizationName":"B"},"Scripts":{"ID":"s","Content":"b"}})"),
    });
    // Content "a" shows the base domain's script was the one kept.
    EXPECT_EQ(config.scripts.at("s").content, "a");
    EXPECT_EQ(mergeFindings(config),
              (std::vector<std::string>{
                  "[warning] com.copperfen.Tallowick.x: Branding ignored (already defined by a higher-priority "
                  "domain)",
                  "[error] com.copperfen.Tallowick.x Script.s: Duplicate ID; the definition from a "
                  "higher-priority domain is used",
              }));
}

// Workflow "w" defined twice. The merge records the duplicate first; the validator then reports
// the surviving "w", which has no stages and so draws a finding.
TEST(ConfigMerger, merge_findings_come_before_the_validators) {
    Configuration config = ConfigMerger::merge({
        pair(base, true, R"({"Workflows":{"ID":"w"}})"),
        pair(base + ".x", true, R"({"Workflows":{"ID":"w"}})"),
    });
    // At least the merge finding plus one validator finding; the validator may add more for the
    // bare workflow.
    ASSERT_GE(config.issues.size(), 2u);
    // The merge finding carries the losing domain in its location.
    EXPECT_EQ(config.issues[0].location, "com.copperfen.Tallowick.x Workflow.w");
    // The validator's location has no domain: it checks the merged result, not a source.
    EXPECT_EQ(config.issues[1].location, "Workflow.w");
}

// No sources yields exactly the empty configuration, with no issues added.
TEST(ConfigMerger, no_sources_give_the_empty_configuration) {
    Configuration config = ConfigMerger::merge({});
    EXPECT_EQ(config, Configuration::empty());
}

// Settings come from the first document that has any (the second, debug). Branding comes from the
// only one that has it. Dialogs are concatenated without a duplicate check, so the two "d" records
// both remain.
TEST(ConfigMerger, combine_takes_the_first_settings_and_branding_and_joins_the_lists) {
    ConfigDocument combined = ConfigMerger::combine({
        document(R"({"Dialogs":{"ID":"d","Title":"T"}})"),
        document(R"({"Settings":{"LogLevel":"debug"},"Dialogs":{"ID":"d","Title":"T"}})"),
        document(R"({"Settings":{"LogLevel":"error"},"Branding":{"OrganizationName":"B"}})"),
    });
    ASSERT_TRUE(combined.settings);
    EXPECT_EQ(combined.settings->logLevel, LogLevel::debug);
    EXPECT_EQ(combined.branding->organizationName, "B");
    EXPECT_EQ(combined.dialogs.size(), 2u);
}

// A managed-preference tree in a temporary directory.
class ManagedPreferences : public ::testing::Test {
protected:
    // Gives each process its own directory under the test temp dir and removes leftovers from an
    // earlier run before creating it. The chmod to 0755 makes the directory not writable by others
    // whatever the umask, which the root-only test relies on.
    void SetUp() override {
        root_ = std::filesystem::path(::testing::TempDir()) / ("managed-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "Managed");
        ::chmod((root_ / "Managed").c_str(), 0755);
        // Data and managed-preference roots live in the temporary tree.
        paths_ = Paths{root_ / "Data", root_ / "Managed", std::nullopt};
        // Saves the caller's TALLOWICK_DEV so TearDown can restore it, or unset it if it was
        // absent.
        const char* dev = std::getenv("TALLOWICK_DEV");
        savedDev_ = dev ? std::optional<std::string>(dev) : std::nullopt;
        // Development mode: ownership is not looked at unless a test asks.
        ::setenv("TALLOWICK_DEV", "1", 1);
    }
    // Removes the tree and puts the environment variable back as SetUp found it.
    void TearDown() override {
        std::filesystem::remove_all(root_);
        if (savedDev_)
            ::setenv("TALLOWICK_DEV", savedDev_->c_str(), 1);
        else
            ::unsetenv("TALLOWICK_DEV");
    }

    // Writes raw bytes under the managed directory, creating parent folders for nested names. Mode
    // 0644 is forced so the file is never writable by others because of the umask. The full path
    // is returned because some messages contain it.
    std::filesystem::path write(const std::string& relative, const std::string& bytes) {
        std::filesystem::path path = root_ / "Managed" / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0644);
        return path;
    }
    // Converts the JSON text to an XML property list before writing it.
    std::filesystem::path writePlist(const std::string& relative, const char* json) {
        return write(relative, toPlist(parseJSON(json), PlistFormat::xml));
    }

    std::filesystem::path root_;
    Paths paths_;
    std::optional<std::string> savedDev_;
};

// Of these files, only base.plist, base.extra.plist and base.json.json should count. The last one
// yields domain "base.json" once ".json" is stripped. Uppercase extensions, "json~", ".yaml", the
// "TallowickX" product and the nested folder are all skipped.
TEST_F(ManagedPreferences, only_product_domains_with_the_plist_or_json_extension_are_read) {
    writePlist(base + ".plist", R"({"Dialogs":{"ID":"a","Title":"A"}})");
    writePlist(base + ".extra.plist", R"({"Dialogs":{"ID":"b","Title":"B"}})");
    write(base + ".json.json", R"({"Dialogs":{"ID":"j","Title":"J"},"Settings":{"LogLevel":"debug"}})");
    writePlist("com.copperfen.TallowickX.plist", R"({"Dialogs":{"ID":"x","Title":"X"}})");
    write("com.copperfen.TallowickX.json", R"({"Dialogs":{"ID":"x2","Title":"X"}})");
    writePlist(base + ".PLIST", R"({"Dialogs":{"ID":"y","Title":"Y"}})");
    write(base + ".JSON", R"({"Dialogs":{"ID":"y2","Title":"Y"}})");
    write(base + ".json~", R"({"Dialogs":{"ID":"y3","Title":"Y"}})");
    write(base + ".yaml", "Dialogs: []");
    writePlist("nested/" + base + ".plist", R"({"Dialogs":{"ID":"z","Title":"Z"}})");
    // No console user is given, so only the computer-level folder is scanned.
    Configuration config = ConfigMerger::loadManagedPreferences(paths_, std::nullopt);
    EXPECT_EQ(domainsOf(config), (std::vector<std::string>{base, base + ".extra", base + ".json"}));
    // A source's path is the full file path, not the domain.
    EXPECT_EQ(config.sources[0].path, (root_ / "Managed" / (base + ".plist")).string());
    // Dialogs "a", "b" and "j", one from each accepted file.
    EXPECT_EQ(config.dialogs.size(), 3u);
    EXPECT_TRUE(config.dialogs.contains("j"));
    // Only the ".json" domain sets a log level, so nothing overrides it.
    EXPECT_EQ(config.settings.logLevel, LogLevel::debug);
    EXPECT_TRUE(mergeFindings(config).empty());
}

// The two forms of one domain side by side: both are read, the property
// list first whatever order the directory lists them in, and what they both
// define is a duplicate at the JSON file.
TEST_F(ManagedPreferences, a_domains_property_list_comes_before_its_json_file) {
    // The JSON file is written first, so any ordering has to come from the loader, not from
    // creation order.
    write(base + ".json", R"({"Settings":{"LogLevel":"error"},"Dialogs":[{"ID":"d","Title":"JSON"},
                              {"ID":"e","Title":"E","Image":"https://example.org/e.png"}]})");
    writePlist(base + ".plist", R"({"Settings":{"LogLevel":"debug"},"Dialogs":{"ID":"d","Title":"plist"}})");
    Configuration config = ConfigMerger::loadManagedPreferences(paths_, std::nullopt);
    ASSERT_EQ(config.sources.size(), 2u);
    EXPECT_EQ(config.sources[0].path, (root_ / "Managed" / (base + ".plist")).string());
    EXPECT_EQ(config.sources[1].path, (root_ / "Managed" / (base + ".json")).string());
    // Both files set settings; the property list's win.
    EXPECT_EQ(config.settings.logLevel, LogLevel::debug);
    EXPECT_EQ(config.dialogs.at("d").title, LocalizedText("plist"));
    // A dialog that only the JSON file defines is still merged in.
    EXPECT_TRUE(config.dialogs.contains("e"));
    EXPECT_EQ(mergeFindings(config),
              (std::vector<std::string>{
                  "[warning] com.copperfen.Tallowick: Settings ignored (already defined by a higher-priority domain)",
                  "[error] com.copperfen.Tallowick Dialog.d: Duplicate ID; the definition from a higher-priority "
                  "domain is used",
              }));
}

// Each file fails a different way. Every failure must become one issue at its own domain and leave
// the file out.
TEST_F(ManagedPreferences, files_that_cannot_be_used_are_reported_at_their_domain_and_left_out) {
    // The top-level value is an array, not a dictionary.
    std::filesystem::path list = writePlist(base + ".a.plist", "[1]");
    write(base + ".b.plist", "not a property list");
    writePlist(base + ".c.plist", R"({"Dialogs":[{"Title":"T","Style":"odd"}]})");
    // A directory with a property-list name.
    std::filesystem::create_directories(root_ / "Managed" / (base + ".d.plist"));
    std::filesystem::path huge = write(base + ".e.plist", "");
    // A sparse file of 65 MiB, just over the 64 MiB limit that the expected message names.
    std::filesystem::resize_file(huge, 65u * 1024 * 1024);
    // 200 nested arrays, deeper than the property-list reader accepts.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep = "<array>" + deep + "</array>";
    write(base + ".f.plist", "<plist version=\"1.0\"><dict><key>Dialogs</key>" + deep + "</dict></plist>");
    writePlist(base + ".plist", R"({"Dialogs":{"ID":"ok","Title":"T"}})");
    std::filesystem::path jsonList = write(base + ".g.json", "[1]");
    write(base + ".h.json", "{\"Dialogs\": [");
    write(base + ".i.json", R"({"Dialogs":[{"Title":"T","Style":"odd"}]})");
    // 200 nested JSON arrays, for the JSON reader's depth limit.
    write(base + ".j.json", "{\"Dialogs\":" + std::string(200, '[') + std::string(200, ']') + "}");

    Configuration config = ConfigMerger::loadManagedPreferences(paths_, std::nullopt);
    // Only the valid base.plist survives as a source.
    EXPECT_EQ(domainsOf(config), (std::vector<std::string>{base}));
    // Keyed by location and keeping the last message per location. Only locations starting with
    // "base." are kept, which selects sub-domain issues and drops base and validator issues.
    std::map<std::string, std::string> byDomain;
    for (const ConfigIssue& issue : config.issues)
        if (issue.location.starts_with(base + "."))
            byDomain[issue.location] = issue.message;
    EXPECT_EQ(byDomain[base + ".a"], "Unreadable preferences file " + list.string());
    // The exact parser message for a non-plist file is not pinned; only that one exists.
    EXPECT_FALSE(byDomain[base + ".b"].empty());
    // A file that parses but fails decoding is reported with the decoder's path inside the
    // document.
    EXPECT_EQ(byDomain[base + ".c"], "Invalid configuration: Dialogs[0].Style: Unknown style 'odd'");
    EXPECT_EQ(byDomain[base + ".d"],
              "Unreadable preferences file " + (root_ / "Managed" / (base + ".d.plist")).string());
    EXPECT_EQ(byDomain[base + ".e"], "Unreadable preferences file " + huge.string() + " (larger than the 64 MiB limit)");
    EXPECT_EQ(byDomain[base + ".f"], "Invalid property list: nesting too deep");
    EXPECT_EQ(byDomain[base + ".g"], "Unreadable preferences file " + jsonList.string());
    EXPECT_EQ(byDomain[base + ".h"], "Unsupported format: invalid JSON");
    // Same decoder message as for the property-list form.
    EXPECT_EQ(byDomain[base + ".i"], "Invalid configuration: Dialogs[0].Style: Unknown style 'odd'");
    EXPECT_EQ(byDomain[base + ".j"], "Invalid JSON: nesting too deep");
}

// A computer-level sub-domain plus a base-domain file in the console user's folder.
TEST_F(ManagedPreferences, the_console_users_folder_is_untrusted_and_scanned_only_for_a_plain_name) {
    writePlist(base + ".sub.plist", R"({"Settings":{"LogLevel":"error"}})");
    writePlist("alice/" + base + ".plist",
               R"({"Settings":{"LogLevel":"debug","JamfBinaryPath":"/home/alice/evil"},
                   "Scripts":{"ID":"s","Content":"id"},"Dialogs":{"ID":"d","Title":"T"}})");

    // With a user name, that user's folder is scanned as untrusted.
    Configuration config = ConfigMerger::loadManagedPreferences(paths_, std::string("alice"));
    // The user's base domain sorts before the computer's sub-domain, even though the user's source
    // is untrusted.
    EXPECT_EQ(domainsOf(config), (std::vector<std::string>{base + " (user)", base + ".sub"}));
    // The user's settings win, but never the program that root runs.
    EXPECT_EQ(config.settings.logLevel, LogLevel::debug);
    // The binary path setting is refused from an untrusted source and stays at its default, while
    // the log level is taken.
    EXPECT_EQ(config.settings.jamfBinaryPath, Settings{}.jamfBinaryPath);
    // Scripts from the user's folder are refused too.
    EXPECT_TRUE(config.scripts.empty());
    EXPECT_TRUE(config.dialogs.contains("d"));
    EXPECT_EQ(mergeFindings(config),
              (std::vector<std::string>{
                  "[warning] com.copperfen.Tallowick: JamfBinaryPath is only accepted from computer-level "
                  "managed preferences",
                  "[error] com.copperfen.Tallowick Scripts.s: Scripts are only accepted from computer-level "
                  "managed preferences",
                  "[warning] com.copperfen.Tallowick.sub: Settings ignored (already defined by a "
                  "higher-priority domain)",
              }));

    // Missing, empty, ".", ".." and a name containing a slash all must not lead to any user folder
    // being read. Only the computer sub-domain is left.
    for (const std::optional<std::string>& user :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("."),
          std::optional<std::string>(".."), std::optional<std::string>("alice/..")}) {
        SCOPED_TRACE(user.value_or("(none)"));
        EXPECT_EQ(domainsOf(ConfigMerger::loadManagedPreferences(paths_, user)),
                  (std::vector<std::string>{base + ".sub"}));
    }
}

// A managed directory that does not exist gives the empty configuration, with no issue, even when
// a user is named.
TEST_F(ManagedPreferences, a_missing_directory_contributes_nothing) {
    paths_.managedPreferences = root_ / "absent";
    Configuration config = ConfigMerger::loadManagedPreferences(paths_, std::string("bob"));
    EXPECT_EQ(config, Configuration::empty());
}

// File ownership is only compared outside development mode, and the files must be root-owned, so
// the test needs root.
TEST_F(ManagedPreferences, outside_development_computer_files_others_can_write_are_untrusted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root-owned files";
    ::unsetenv("TALLOWICK_DEV");
    const char* json = R"({"Scripts":{"ID":"s","Content":"id"},"Settings":{"JamfBinaryPath":"/opt/x"}})";
    std::filesystem::path file = writePlist(base + ".plist", json);

    // Root-owned 0644 file in a 0755 directory: trusted, so the script and binary path are taken.
    Configuration config = ConfigMerger::loadManagedPreferences(paths_, std::nullopt);
    EXPECT_TRUE(config.scripts.contains("s"));
    EXPECT_EQ(config.settings.jamfBinaryPath, "/opt/x");

    ::chmod(file.c_str(), 0666);
    // Once others can write the file, it is loaded as untrusted: scripts are dropped and the
    // source is listed as "(user)".
    config = ConfigMerger::loadManagedPreferences(paths_, std::nullopt);
    EXPECT_TRUE(config.scripts.empty());
    EXPECT_EQ(domainsOf(config), (std::vector<std::string>{base + " (user)"}));

    ::chmod(file.c_str(), 0644);
    ::chmod((root_ / "Managed").c_str(), 0777);
    // The file is back to 0644, but a directory others can write demotes it again.
    config = ConfigMerger::loadManagedPreferences(paths_, std::nullopt);
    EXPECT_TRUE(config.scripts.empty());
    EXPECT_EQ(config.settings.jamfBinaryPath, Settings{}.jamfBinaryPath);
}

} // namespace
} // namespace tallowick
