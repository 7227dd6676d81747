#include "TallowickKit/Workflow/RunResult.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

RunResult fromJSON(const std::string& json)
{
    const Value root = parseJSON(json);
    return readRunResult(Reader(root));
}

TEST(RunResult, FailureCarriesTheCodeAndNothingElse)
{
    const RunResult result = RunResult::failure("R", "d", ExitCode::invalidConfig, "bad");
    EXPECT_EQ(result.outcome, RunOutcome::error);
    EXPECT_EQ(result.exitCode, 30);
    EXPECT_EQ(toJSON(writeRunResult(result)),
              R"({"runID":"R","dialogID":"d","fields":{},"outcome":"error","message":"bad","exitCode":30})");
}

TEST(RunResult, EveryFieldSurvivesWritingAndReading)
{
    RunResult result;
    result.runID = "R";
    result.dialogID = "d";
    result.workflowID = "w";
    result.user = "ada";
    result.button = "later";
    result.fields = {{"a", "1"}, {"b", ""}};
    result.outcome = RunOutcome::deferred;
    result.deferMinutes = 240;
    result.deferredUntil = Date{1000.5};
    result.presentedAt = Date{10};
    result.respondedAt = Date{20};
    result.message = "m";
    result.exitCode = 6;
    const Value root = parseJSON(toJSON(writeRunResult(result)));
    EXPECT_EQ(readRunResult(Reader(root)), result);
    EXPECT_EQ(hashValue(readRunResult(Reader(root))), hashValue(result));
}

TEST(RunResult, DecodingIsStrictAboutOutcomesAndRequiredKeys)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {"an outcome differing in letter case",
         R"({"runID":"R","dialogID":"d","fields":{},"outcome":"Button","exitCode":0})",
         "outcome: Unknown outcome 'Button'"},
        {"fields are required", R"({"runID":"R","dialogID":"d","outcome":"button","exitCode":0})",
         "required key missing"},
        {"exitCode must fit 32 bits",
         R"({"runID":"R","dialogID":"d","fields":{},"outcome":"button","exitCode":4294967296})", "exitCode"},
        {"field values are texts", R"({"runID":"R","dialogID":"d","fields":{"a":1},"outcome":"button","exitCode":0})",
         "fields.a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            fromJSON(c.json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
    // Unknown keys are ignored.
    EXPECT_EQ(fromJSON(R"({"runID":"R","dialogID":"d","fields":{},"outcome":"timeout","exitCode":4,"x":1})").outcome,
              RunOutcome::timeout);
}

TEST(RunResult, ExitCodesAreKnownOnlyByTheirRawValues)
{
    EXPECT_EQ(exitCodeFromRawValue(1), ExitCode::internalError);
    EXPECT_EQ(exitCodeFromRawValue(40), ExitCode::mediaUnavailable);
    for (std::int32_t unknown : {7, 11, 60, -1})
        EXPECT_EQ(exitCodeFromRawValue(unknown), std::nullopt) << unknown;
    EXPECT_EQ(allExitCodes.back(), ExitCode::internalError);
}

}  // namespace
}  // namespace tallowick
