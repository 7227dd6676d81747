#include "TallowickKit/Workflow/RunResult.hpp"

#include "TallowickKit/Model/Dialog.hpp"

#include "TallowickKit/Workflow/Hashing.hpp"
#include "TallowickKit/Workflow/RecordDate.hpp"

#include <utility>

namespace tallowick {

namespace {

std::map<std::string, std::string> readTextMap(const Reader& in)
{
    KeyedReader map = in.keyed();
    std::map<std::string, std::string> out;
    for (const auto& entry : map.map())
        out[entry.key] = map.at(entry.key).readString();
    return out;
}

Value writeTextMap(const std::map<std::string, std::string>& values)
{
    ValueMap out;
    for (const auto& [key, value] : values)
        out.appendNew(key, Value(value));
    return Value(std::move(out));
}

}  // namespace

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
    return "error";
}

std::optional<RunOutcome> runOutcomeFromRawValue(std::string_view text)
{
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
    result.exitCode = rawValue(code);
    result.message = std::move(message);
    return result;
}

RunResult RunResult::redacted(const Dialog* dialog) const
{
    RunResult copy = *this;
    copy.fields.clear();
    if (!dialog)
        return copy;
    for (const Field& field : dialog->fields) {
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
        if (!dialog || !result.button)
            return ExitCode::otherButton;
        for (const DialogButton& button : dialog->effectiveButtons()) {
            if (button.id != *result.button)
                continue;
            switch (button.role) {
            case DialogButtonRole::primary: return ExitCode::primary;
            case DialogButtonRole::secondary: return ExitCode::secondary;
            case DialogButtonRole::destructive: return ExitCode::otherButton;
            case DialogButtonRole::cancel: return ExitCode::secondary;
            }
        }
        return ExitCode::otherButton;
    }
    case RunOutcome::timeout: return ExitCode::timeout;
    case RunOutcome::dismissed: return ExitCode::dismissed;
    case RunOutcome::cancelled: return ExitCode::dismissed;
    case RunOutcome::deferred: return ExitCode::deferred;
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
    result.fields = in.read("fields", readTextMap);
    result.outcome = in.read("outcome", readRunOutcome);
    result.deferMinutes = in.integerIfPresent("deferMinutes");
    result.deferredUntil = in.readIfPresent("deferredUntil", readRecordDate);
    result.presentedAt = in.readIfPresent("presentedAt", readRecordDate);
    result.respondedAt = in.readIfPresent("respondedAt", readRecordDate);
    result.message = in.stringIfPresent("message");
    result.exitCode = in.at("exitCode").readInt32();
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
    out.set("fields", writeTextMap(result.fields));
    out.set("outcome", Value(rawValue(result.outcome)));
    out.setIfPresent("deferMinutes", result.deferMinutes);
    out.setIfPresent("deferredUntil", result.deferredUntil);
    out.setIfPresent("presentedAt", result.presentedAt);
    out.setIfPresent("respondedAt", result.respondedAt);
    out.setIfPresent("message", result.message);
    out.set("exitCode", Value(result.exitCode));
    return std::move(out).done();
}

std::size_t hashValue(const RunResult& result)
{
    std::size_t seed = 0;
    hashing::combine(seed, hashing::of(result.runID));
    hashing::combine(seed, hashing::of(result.dialogID));
    hashing::combine(seed, result.workflowID);
    hashing::combine(seed, result.user);
    hashing::combine(seed, result.button);
    hashing::combine(seed, result.fields);
    hashing::combine(seed, hashing::of(result.outcome));
    hashing::combine(seed, result.deferMinutes);
    hashing::combine(seed, result.deferredUntil);
    hashing::combine(seed, result.presentedAt);
    hashing::combine(seed, result.respondedAt);
    hashing::combine(seed, result.message);
    hashing::combine(seed, hashing::of(result.exitCode));
    return seed;
}

}  // namespace tallowick
