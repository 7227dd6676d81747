/*
 * Tests the Settings record. An empty map yields the default of each of its eight fields, and the
 * writer emits every key in a fixed order. Values of the wrong type, or an unknown log level, are
 * rejected with their key as the path.
 */
#include "TallowickKit/Model/Settings.hpp"

#include "ModelTestSupport.hpp"

namespace tallowick {
namespace {

using testing::expectDecodingFailures;
using testing::readJSON;

TEST(Settings, empty_map_gives_every_default)
{
    Settings settings = readJSON("{}", readSettings);
    // Equality with a default-constructed Settings shows that the reader's defaults are the
    // struct's own.
    EXPECT_EQ(settings, Settings{});
    EXPECT_EQ(settings.logLevel, LogLevel::info);
    EXPECT_EQ(settings.loginGracePeriodSeconds, 60);
    EXPECT_EQ(settings.presentationDeferralMaxMinutes, 60);
    EXPECT_TRUE(settings.respectFocusAndPresenting);
    EXPECT_EQ(settings.statusRetentionDays, 90);
    EXPECT_EQ(settings.jamfBinaryPath, "/usr/local/bin/jamf");
    EXPECT_TRUE(settings.loginWindowNoticesEnabled);
    EXPECT_EQ(settings.maxMediaSizeMB, 500);
}

TEST(Settings, writes_all_eight_keys_and_reads_them_back)
{
    // The whole text is compared, so this expectation fixes both the key order and the defaults
    // that are written.
    EXPECT_EQ(toJSON(writeSettings(Settings{})),
              R"({"LogLevel":"info","LoginGracePeriodSeconds":60,"PresentationDeferralMaxMinutes":60,)"
              R"("RespectFocusAndPresenting":true,"StatusRetentionDays":90,"JamfBinaryPath":"/usr/local/bin/jamf",)"
              R"("LoginWindowNoticesEnabled":true,"MaxMediaSizeMB":500})");
    // Negative, zero and false values round-trip unchanged, because reading does not reject them.
    Settings changed{LogLevel::notice, -1, 0, false, 7, "/opt/mdm", false, 0};
    EXPECT_EQ(testing::throughJSON(changed, writeSettings, readSettings), changed);
    EXPECT_EQ(testing::throughPlist(changed, writeSettings, readSettings), changed);
}

TEST(Settings, values_are_strict)
{
    EXPECT_EQ(readJSON(R"({"LogLevel":"notice"})", readSettings).logLevel, LogLevel::notice);
    EXPECT_EQ(readJSON(R"({"MaxMediaSizeMB":0})", readSettings).maxMediaSizeMB, 0);
    // Log levels must match exactly, and each scalar key requires its own JSON type with no
    // conversion between types.
    expectDecodingFailures(
        {
        {"level is exact", R"({"LogLevel":"Notice"})", DecodingErrorKind::dataCorrupted,
         "LogLevel: Unknown log level 'Notice'"},
        {"warning is no level", R"({"LogLevel":"warning"})", DecodingErrorKind::dataCorrupted,
         "LogLevel: Unknown log level 'warning'"},
        {"a number is no flag", R"({"RespectFocusAndPresenting":0})", DecodingErrorKind::typeMismatch,
         "RespectFocusAndPresenting: expected Bool"},
        {"a text is no number", R"({"StatusRetentionDays":"90"})", DecodingErrorKind::typeMismatch,
         "StatusRetentionDays: expected Int"},
        {"a number is no path", R"({"JamfBinaryPath":1})", DecodingErrorKind::typeMismatch,
         "JamfBinaryPath: expected String"},
        },
        [](const std::string& json) { readJSON(json, readSettings); });
}

}  // namespace
}  // namespace tallowick
