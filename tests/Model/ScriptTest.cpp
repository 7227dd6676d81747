/*
 * Tests how a Script record is read from JSON with defaults filled in, written back, and carried
 * through JSON and binary property lists. It also checks which malformed inputs the reader
 * rejects, with which error kind and text.
 */
#include "TallowickKit/Model/Script.hpp"

#include "ModelTestSupport.hpp"

namespace tallowick {
namespace {

using testing::expectDecodingFailures;
using testing::readJSON;

TEST(Script, defaults_are_filled_in_and_written_back)
{
    Script script = readJSON(R"({"ID":"s","Path":"/usr/local/bin/x.sh"})", readScript);
    EXPECT_EQ(script.runAs, ScriptRunAs::root);
    EXPECT_EQ(script.timeoutSeconds, 120);
    EXPECT_TRUE(script.arguments.empty());
    EXPECT_FALSE(script.content);
    // Defaults are written out, so a minimal record gains RunAs, TimeoutSeconds and an empty
    // Arguments array. Content is left out while it is unset.
    EXPECT_EQ(toJSON(writeScript(script)),
              R"({"ID":"s","RunAs":"root","Path":"/usr/local/bin/x.sh","TimeoutSeconds":120,"Arguments":[]})");
}

TEST(Script, every_field_round_trips)
{
    // A negative time-out with both content and path set still round-trips, because reading does
    // no range or consistency checks.
    Script script{"u", ScriptRunAs::user, "echo hi", "/p", -5, {"a", "b"}};
    EXPECT_EQ(testing::throughJSON(script, writeScript, readScript), script);
    EXPECT_EQ(testing::throughPlist(script, writeScript, readScript), script);
}

TEST(Script, reading_failures)
{
    expectDecodingFailures(
        {
        {"id is required", R"({"Path":"/x"})", DecodingErrorKind::keyNotFound, "ID: required key missing"},
        {"run-as is exact", R"({"ID":"s","RunAs":"Root"})", DecodingErrorKind::dataCorrupted,
         "RunAs: Unknown run-as value 'Root'"},
        {"admin is no run-as", R"({"ID":"s","RunAs":"admin"})", DecodingErrorKind::dataCorrupted,
         "RunAs: Unknown run-as value 'admin'"},
        {"arguments are read strictly", R"({"ID":"s","Arguments":"-v"})", DecodingErrorKind::typeMismatch,
         "Arguments: expected Array"},
        {"time-out is a number", R"({"ID":"s","TimeoutSeconds":"30"})", DecodingErrorKind::typeMismatch,
         "TimeoutSeconds: expected Int"},
        },
        [](const std::string& json) { readJSON(json, readScript); });
    // An array of strings is the accepted form of the arguments that failed above as a bare
    // string.
    EXPECT_EQ(readJSON(R"({"ID":"s","Arguments":["-v"]})", readScript).arguments, std::vector<std::string>{"-v"});
    // Both or neither of content and path, and a zero time-out, are the validator's to report.
    EXPECT_EQ(readJSON(R"({"ID":"s","Content":"x","Path":"/y","TimeoutSeconds":0})", readScript).timeoutSeconds, 0);
}

TEST(Script, run_as_raw_values)
{
    EXPECT_EQ(scriptRunAsFromRawValue("user"), ScriptRunAs::user);
    EXPECT_FALSE(scriptRunAsFromRawValue("User"));
    EXPECT_EQ(rawValue(ScriptRunAs::root), "root");
}

}  // namespace
}  // namespace tallowick
