/*
 * Turns run outcomes and exit codes to and from their raw forms, maps a finished run to the tool's
 * exit code, and codes RunResult as a keyed Value. redacted and exitCodeForResult both consult the
 * shown dialog: one for which entered values may leave, the other for the roles of its buttons.
 * readRunResult and writeRunResult use the same keys, and writeRunResult leaves timedOut out when
 * false.
 */
#include "TallowickKit/Workflow/RunResult.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/HashCombine.hpp"

#include <utility>

namespace tallowick {

std::string_view rawValue(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::button: return "button";
    case RunOutcome::timeout: return "timeout";
    case RunOutcome::dismissed: return "dismissed";
    case RunOutcome::deferred: return "deferred";
    case RunOutcome::cancelled: return "cancelled";
    case RunOutcome::error: return "error";
    }
    // Reached only by a value outside the enumeration.
    return "error";
}

std::optional<RunOutcome> runOutcomeFromRawValue(std::string_view text)
{
    // Linear over the six outcomes; the comparison is exact, so "Button" finds nothing.
    for (RunOutcome outcome : allRunOutcomes) {
        if (rawValue(outcome) == text)
            return outcome;
    }
    return std::nullopt;
}

RunOutcome readRunOutcome(const Reader& in)
{
    std::string text = in.readString();
    if (std::optional<RunOutcome> outcome = runOutcomeFromRawValue(text))
        return *outcome;
    in.fail("Unknown outcome '" + text + "'");
}

std::optional<ExitCode> exitCodeFromRawValue(std::int32_t value)
{
    // Example: 30 gives invalidConfig, 7 gives none.
    for (ExitCode code : allExitCodes) {
        if (rawValue(code) == value)
            return code;
    }
    return std::nullopt;
}

RunResult RunResult::failure(std::string runID, std::string dialogID, ExitCode code, std::string message)
{
    RunResult result;
    result.runID = std::move(runID);
    result.dialogID = std::move(dialogID);
    result.outcome = RunOutcome::error;
    // Stored as the raw integer, as every record carries it.
    result.exitCode = rawValue(code);
    result.message = std::move(message);
    return result;
}

RunResult RunResult::redacted(const Dialog* dialog) const
{
    RunResult copy = *this;
    // Emptied first, so a field the dialog does not list never survives.
    copy.fields.clear();
    if (!dialog)
        return copy;
    for (const Field& field : dialog->fields) {
        // Skipped: fields that do not report their value, and secure fields even when they do.
        if (!field.reportValue || field.type == FieldType::secure)
            continue;
        if (auto found = fields.find(field.id); found != fields.end())
            copy.fields.insert(*found);
    }
    return copy;
}

ExitCode exitCodeForResult(const RunResult& result, const Dialog* dialog)
{
    switch (result.outcome) {
    case RunOutcome::button: {
        // Without a dialog or a button name the role cannot be found.
        if (!dialog || !result.button)
            return ExitCode::otherButton;
        for (const DialogButton& button : dialog->effectiveButtons()) {
            if (button.id != *result.button)
                continue;
            switch (button.role) {
            case DialogButtonRole::primary: return ExitCode::primary;
            case DialogButtonRole::secondary: return ExitCode::secondary;
            case DialogButtonRole::destructive: return ExitCode::otherButton;
            // A cancel button exits like the secondary one, a destructive button like any other
            // button.
            case DialogButtonRole::cancel: return ExitCode::secondary;
            }
        }
        // The result names a button the dialog's effective buttons do not have.
        return ExitCode::otherButton;
    }
    case RunOutcome::timeout: return ExitCode::timeout;
    case RunOutcome::dismissed: return ExitCode::dismissed;
    // A withdrawn run exits the same way as a dismissed one.
    case RunOutcome::cancelled: return ExitCode::dismissed;
    case RunOutcome::deferred: return ExitCode::deferred;
    // Example: a raw 30 gives invalidConfig; 7, which names no case, gives internalError.
    case RunOutcome::error: return exitCodeFromRawValue(result.exitCode).value_or(ExitCode::internalError);
    }
    return ExitCode::internalError;
}

RunResult readRunResult(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    RunResult result;
    result.runID = in.string("runID");
    result.dialogID = in.string("dialogID");
    result.workflowID = in.stringIfPresent("workflowID");
    result.user = in.stringIfPresent("user");
    result.button = in.stringIfPresent("button");
    result.fields = in.read("fields", [](const Reader& map) { return readTextKeyedMap(map, readString); });
    result.outcome = in.read("outcome", readRunOutcome);
    result.deferMinutes = in.integerIfPresent("deferMinutes");
    result.deferredUntil = in.readIfPresent("deferredUntil", XPCCodec::decodeDate);
    result.presentedAt = in.readIfPresent("presentedAt", XPCCodec::decodeDate);
    result.respondedAt = in.readIfPresent("respondedAt", XPCCodec::decodeDate);
    result.message = in.stringIfPresent("message");
    // Required, and it must fit 32 bits.
    result.exitCode = in.at("exitCode").readInt32();
    // Absent reads as false, matching writeRunResult, which leaves it out when false.
    result.timedOut = in.booleanIfPresent("timedOut").value_or(false);
    return result;
}

Value writeRunResult(const RunResult& result)
{
    KeyedWriter out;
    out.set("runID", result.runID);
    out.set("dialogID", result.dialogID);
    out.setIfPresent("workflowID", result.workflowID);
    out.setIfPresent("user", result.user);
    out.setIfPresent("button", result.button);
    out.set("fields", writeTextKeyedMap(result.fields));
    out.set("outcome", Value(rawValue(result.outcome)));
    out.setIfPresent("deferMinutes", result.deferMinutes);
    out.setIfPresent("deferredUntil", result.deferredUntil);
    out.setIfPresent("presentedAt", result.presentedAt);
    out.setIfPresent("respondedAt", result.respondedAt);
    out.setIfPresent("message", result.message);
    out.set("exitCode", Value(result.exitCode));
    // Written only when set, so that every other answer reads as before.
    if (result.timedOut)
        out.set("timedOut", Value(true));
    return std::move(out).done();
}

std::size_t hashValue(const RunResult& result)
{
    std::size_t seed = 0;
    hashing::add(seed, result.runID);
    hashing::add(seed, result.dialogID);
    hashing::add(seed, result.workflowID);
    hashing::add(seed, result.user);
    hashing::add(seed, result.button);
    hashing::add(seed, result.fields);
    hashing::add(seed, result.outcome);
    hashing::add(seed, result.deferMinutes);
    hashing::add(seed, result.deferredUntil);
    hashing::add(seed, result.presentedAt);
    hashing::add(seed, result.respondedAt);
    hashing::add(seed, result.message);
    hashing::add(seed, result.exitCode);
    hashing::add(seed, result.timedOut);
    return seed;
}

}  // namespace tallowick
