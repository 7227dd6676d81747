/*
 * Checks RunResult: the failure factory, JSON writing and strict reading, lookup of ExitCode by
 * raw number, how exitCodeForResult picks a code from the outcome, pressed button and dialog, and
 * redaction of field values. resultFromJSON parses and reads in one call, so each decoding case
 * can expect a DecodingError from a single statement. resultWith builds a minimal result in which
 * only the outcome, button and raw exit code vary. The button cases rely on the dialog's effective
 * buttons, including a default button for a window without any, and on roles mapping onto fewer
 * exit codes.
 */
#include "TallowickKit/Workflow/RunResult.hpp"

#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

RunResult resultFromJSON(const std::string& json)
{
    const Value root = parseJSON(json);
    return readRunResult(Reader(root));
}

TEST(RunResult, FailureCarriesTheCodeAndNothingElse)
{
    // failure() sets the error outcome and stores the code's raw value, 30 for invalidConfig.
    const RunResult result = RunResult::failure("R", "d", ExitCode::invalidConfig, "bad");
    EXPECT_EQ(result.outcome, RunOutcome::error);
    EXPECT_EQ(result.exitCode, 30);
    // Unset optional fields are omitted, while fields is written as an empty object.
    EXPECT_EQ(toJSON(writeRunResult(result)),
              R"({"runID":"R","dialogID":"d","fields":{},"outcome":"error","message":"bad","exitCode":30})");
}

TEST(RunResult, EveryFieldSurvivesWritingAndReading)
{
    // Each field gets a non-default value, so any field dropped by writing or reading breaks the
    // equality.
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
    result.timedOut = true;
    const Value root = parseJSON(toJSON(writeRunResult(result)));
    EXPECT_EQ(readRunResult(Reader(root)), result);
    EXPECT_EQ(hashValue(readRunResult(Reader(root))), hashValue(result));

    // A press by a person writes no "timedOut", and reads as one.
    result.timedOut = false;
    // Written without going through text, so the Value map can be inspected directly.
    const Value pressed = writeRunResult(result);
    // find gives a null pointer for an absent key.
    EXPECT_EQ(pressed.getMap()->find("timedOut"), nullptr);
    EXPECT_EQ(readRunResult(Reader(pressed)), result);
}

TEST(RunResult, DecodingIsStrictAboutOutcomesAndRequiredKeys)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    // Each case gives only a substring of the error, since messages carry a key path before the
    // reason.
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
            resultFromJSON(c.json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            // Only the substring must occur; the full message is printed on failure.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
    // Unknown keys are ignored.
    EXPECT_EQ(resultFromJSON(R"({"runID":"R","dialogID":"d","fields":{},"outcome":"timeout","exitCode":4,"x":1})").outcome,
              RunOutcome::timeout);
}

TEST(RunResult, ExitCodesAreKnownOnlyByTheirRawValues)
{
    // Raw values map only to defined codes; 7, 11, 60 and -1 fall between or outside them.
    EXPECT_EQ(exitCodeFromRawValue(1), ExitCode::internalError);
    EXPECT_EQ(exitCodeFromRawValue(40), ExitCode::mediaUnavailable);
    for (std::int32_t unknown : {7, 11, 60, -1})
        EXPECT_EQ(exitCodeFromRawValue(unknown), std::nullopt) << unknown;
    // The list of all codes ends with internalError.
    EXPECT_EQ(allExitCodes.back(), ExitCode::internalError);
}

using workflowtest::dialogFrom;

// Defaults to no button and raw code 0, so each caller passes only what its case varies.
RunResult resultWith(RunOutcome outcome, std::optional<std::string> button = std::nullopt, std::int32_t exitCode = 0)
{
    RunResult result;
    result.runID = "R";
    result.dialogID = "d";
    result.outcome = outcome;
    result.button = std::move(button);
    result.exitCode = exitCode;
    return result;
}

TEST(ExitCodeForResult, ButtonsMapByTheirRoleAmongTheEffectiveButtons)
{
    // Two buttons share the id 'go'; the first, primary, is the one looked up.
    const Dialog roles = dialogFrom(R"({"ID":"d","Title":"T","Buttons":[
        {"ID":"go","Label":"Go","Role":"primary"},
        {"ID":"later","Label":"Later","Role":"secondary"},
        {"ID":"wipe","Label":"Wipe","Role":"destructive"},
        {"ID":"no","Label":"No","Role":"cancel"},
        {"ID":"go","Label":"Again","Role":"destructive"}]})");
    // No Buttons are given, yet 'ok' still maps to primary, as a case below shows.
    const Dialog bare = dialogFrom(R"({"ID":"d","Title":"T"})");
    // The same dialog as a banner, which gets no default button.
    const Dialog banner = dialogFrom(R"({"ID":"d","Title":"T","Style":"banner"})");
    struct Case {
        const char* what;
        const Dialog* dialog;
        std::optional<std::string> button;
        ExitCode expected;
    };
    // destructive maps to otherButton and cancel to secondary; ids compare exactly, and a missing
    // dialog or button gives otherButton.
    const Case cases[] = {
        {"primary", &roles, "go", ExitCode::primary},
        {"secondary", &roles, "later", ExitCode::secondary},
        {"destructive", &roles, "wipe", ExitCode::otherButton},
        {"cancel is the secondary code", &roles, "no", ExitCode::secondary},
        {"the first of two buttons with one identifier decides", &roles, "go", ExitCode::primary},
        {"an unknown identifier", &roles, "other", ExitCode::otherButton},
        {"no button named", &roles, std::nullopt, ExitCode::otherButton},
        {"identifiers compare exactly", &roles, "Go", ExitCode::otherButton},
        {"no dialog given", nullptr, "go", ExitCode::otherButton},
        {"the default ok button of a window", &bare, "ok", ExitCode::primary},
        {"a banner has no default button", &banner, "ok", ExitCode::otherButton},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exitCodeForResult(resultWith(RunOutcome::button, c.button), c.dialog), c.expected);
    }
}

TEST(ExitCodeForResult, OtherOutcomesHaveFixedCodesAndErrorsKeepKnownOnes)
{
    struct Case {
        RunOutcome outcome;
        std::int32_t exitCode;
        ExitCode expected;
    };
    // Non-button outcomes have fixed codes, with cancelled sharing dismissed's code; for error a
    // raw code naming an ExitCode is kept (40, and 0 as primary), while 7 and -1 become
    // internalError.
    const Case cases[] = {
        {RunOutcome::timeout, 0, ExitCode::timeout},
        {RunOutcome::dismissed, 0, ExitCode::dismissed},
        {RunOutcome::cancelled, 0, ExitCode::dismissed},
        {RunOutcome::deferred, 0, ExitCode::deferred},
        {RunOutcome::error, 40, ExitCode::mediaUnavailable},
        {RunOutcome::error, 0, ExitCode::primary},
        {RunOutcome::error, 7, ExitCode::internalError},
        {RunOutcome::error, -1, ExitCode::internalError},
    };
    for (const Case& c : cases) {
        // The trace names the outcome and raw code because these cases carry no description.
        SCOPED_TRACE(std::string(rawValue(c.outcome)) + " " + std::to_string(c.exitCode));
        EXPECT_EQ(exitCodeForResult(resultWith(c.outcome, std::nullopt, c.exitCode), nullptr), c.expected);
    }
}

TEST(RunResultRedaction, KeepsOnlyReportedFieldsThatAreNotSecure)
{
    const Dialog dialog = dialogFrom(R"({"ID":"d","Title":"T","Fields":[
        {"ID":"name","Type":"text","Label":"Name","Report":true},
        {"ID":"note","Type":"text","Label":"Note"},
        {"ID":"pin","Type":"secure","Label":"PIN","Report":true}]})");
    RunResult result = resultWith(RunOutcome::button, "ok");
    result.message = "m";
    // name is a reported text field, note is not reported, pin is secure though reported, and
    // stray is not a field of the dialog.
    result.fields = {{"name", "Ada"}, {"note", "private"}, {"pin", "1234"}, {"stray", "x"}};

    // Only name survives: it is reported, not secure, and declared by the dialog.
    RunResult redacted = result.redacted(&dialog);
    EXPECT_EQ(redacted.fields, (std::map<std::string, std::string>{{"name", "Ada"}}));
    // Putting the fields back makes it equal to the original, so redaction changed nothing else.
    redacted.fields = result.fields;
    EXPECT_EQ(redacted, result);

    // Without a dialog no field can be shown to be reported, so every value is dropped while
    // button and message stay.
    RunResult blind = result.redacted(nullptr);
    EXPECT_TRUE(blind.fields.empty());
    EXPECT_EQ(blind.button, "ok");
    EXPECT_EQ(blind.message, "m");

    const Dialog secureOnly =
        dialogFrom(R"({"ID":"d","Title":"T","Fields":[{"ID":"pin","Type":"secure","Label":"PIN","Report":true}]})");
    // A secure field stays out even when it is the only reported one.
    EXPECT_TRUE(result.redacted(&secureOnly).fields.empty());
}

}  // namespace
}  // namespace tallowick
