/*
 * Finds template placeholders that would expand to nothing. Dialog texts are checked against a
 * fixed table of value names plus any "env." name. Script arguments and SetState values reached
 * from a dialog's buttons are checked against that dialog's fields by fieldProblem. Arguments of
 * root scripts run without a dialog are flagged outright. Each problem becomes an error
 * ConfigIssue at the caller's location, except placeholders in user-run scripts, which are
 * warnings; issues come out in the order texts, buttons and actions are walked.
 */
#include "TallowickKit/Config/TemplateReferences.hpp"

#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace tallowick {
namespace {

// The values every dialog text may use; "env." names are open-ended.
constexpr std::array<std::string_view, 9> dialogValueNames = {
    "computer.name",     "os.version",           "serial",
    "user.shortName",    "user.fullName",        "workflow.deadline",
    "workflow.deferralsUsed", "workflow.deferralsRemaining", "workflow.runs",
};
// Only the exact, lower-case "env." prefix is accepted; other spellings of it get a correction in
// dialogTextProblem.
constexpr std::string_view envPrefix = "env.";
constexpr std::string_view fieldPrefix = "field.";

ConfigIssue referenceError(std::string_view location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::error, std::string(location), std::move(message)};
}

std::string braced(std::string_view key) {
    return "'{{" + std::string(key) + "}}'";
}

// What is wrong with `key` in a dialog text, or nothing.
std::optional<std::string> dialogTextProblem(const std::string& key) {
    // Any name after an exact "env." prefix passes unchecked.
    if (std::string_view(key).starts_with(envPrefix))
        return std::nullopt;
    if (std::find(dialogValueNames.begin(), dialogValueNames.end(), key) != dialogValueNames.end())
        return std::nullopt;
    std::string message = "Unknown template value " + braced(key);
    const std::string folded = lowercased(key);
    // A case-insensitive match proposes the table's spelling, so "user.fullname" gets "did you
    // mean '{{user.fullName}}'?".
    for (std::string_view name : dialogValueNames)
        if (lowercased(name) == folded)
            return message + "; did you mean " + braced(name) + "?";
    if (std::string_view(folded).starts_with("field.") || std::string_view(folded).starts_with("fields."))
        return message + "; field values fill only script arguments and SetState values";
    // Only a wrongly cased prefix reaches here, so "ENV.HOME" is told to write '{{env.HOME}}'; the
    // rest of the key keeps its case.
    if (std::string_view(folded).starts_with(envPrefix))
        return message + "; write " + braced(std::string(envPrefix) + key.substr(envPrefix.size()));
    return message;
}

// The name a field has in "{{field.NAME}}" and TALLOWICK_FIELD_NAME.
std::string valueName(const Field& field) {
    // Upper-casing makes every field lookup case-insensitive on the identifier.
    return uppercased(field.id);
}

// What is wrong with `key` where the field values of `dialog` fill it, or
// nothing. The table holds "field." and each non-secure field's identifier
// in capitals, exactly.
std::optional<std::string> fieldProblem(const std::string& key, const Dialog& dialog) {
    std::string rest;
    const std::string folded = lowercased(key);
    // The prefix is matched case-insensitively, but `rest` is cut from the unfolded key and keeps
    // the author's spelling; "fields." is accepted here only to be corrected below.
    if (std::string_view(key).starts_with(fieldPrefix))
        rest = key.substr(fieldPrefix.size());
    else if (std::string_view(folded).starts_with("field."))
        rest = key.substr(6);
    else if (std::string_view(folded).starts_with("fields."))
        rest = key.substr(7);
    else
        return braced(key) + " is empty: only {{field.NAME}} values are given here";

    const std::string wanted = uppercased(rest);
    // The first field whose upper-cased identifier equals the upper-cased rest is taken.
    const auto field = std::find_if(dialog.fields.begin(), dialog.fields.end(),
                                    [&](const Field& candidate) { return valueName(candidate) == wanted; });
    if (field == dialog.fields.end())
        return braced(key) + " is empty: dialog '" + dialog.id + "' has no field '" + rest + "'";
    if (field->type == FieldType::secure)
        return braced(key) + " is empty: the value of secure field '" + field->id + "' is never handed on";
    // Example: for field "email" and key "field.email", wanted is "EMAIL" and right is
    // "field.EMAIL", so the key is reported with that spelling.
    const std::string right = std::string(fieldPrefix) + wanted;
    if (key != right)
        return braced(key) + " is empty; write " + braced(right) + " (the field's ID in capitals)";
    return std::nullopt;
}

} // namespace

std::vector<ConfigIssue> TemplateReferences::check(const Dialog& dialog, const Configuration& config,
                                                   std::string_view location) {
    std::vector<ConfigIssue> issues;
    // Dialog texts may use only the fixed value names and "env." names, never field values.
    for (const std::string& key : placeholderKeys(dialog))
        if (std::optional<std::string> problem = dialogTextProblem(key))
            issues.push_back(referenceError(location, std::move(*problem)));

    for (const DialogButton& button : dialog.effectiveButtonsView()) {
        const std::string buttonLocation = std::string(location) + ".Buttons." + button.id;
        for (const Action& action : button.actions) {
            if (const auto* runScript = action.as<Action::RunScript>()) {
                const auto script = config.scripts.find(runScript->id);
                // An unknown script yields nothing from this check.
                if (script == config.scripts.end())
                    continue;
                for (const std::string& argument : script->second.arguments)
                    for (const std::string& key : Template::keys(argument)) {
                        // User-run scripts get a warning for every placeholder, valid or not,
                        // because none is filled in.
                        if (script->second.runAs == ScriptRunAs::user) {
                            issues.push_back(ConfigIssue{
                                ConfigIssue::Severity::warning, buttonLocation,
                                "Script '" + script->first + "' runs as the user, whose arguments are passed as "
                                "written: " + braced(key) + " is not filled in (the script reads "
                                "TALLOWICK_FIELD_ variables instead)"});
                        } else if (std::optional<std::string> problem = fieldProblem(key, dialog)) {
                            issues.push_back(
                                referenceError(buttonLocation, "Script '" + script->first + "' argument " + *problem));
                        }
                    }
            } else if (const auto* setState = action.as<Action::SetState>()) {
                // SetState values are filled from the dialog's fields like root script arguments,
                // so they get the same check.
                for (const std::string& key : Template::keys(setState->value))
                    if (std::optional<std::string> problem = fieldProblem(key, dialog))
                        issues.push_back(
                            referenceError(buttonLocation, "SetState '" + setState->key + "' value " + *problem));
            }
        }
    }
    return issues;
}

std::vector<ConfigIssue> TemplateReferences::checkWithoutFields(const std::string& scriptID,
                                                                const Configuration& config, std::string_view where,
                                                                std::string_view location) {
    std::vector<ConfigIssue> issues;
    const auto script = config.scripts.find(scriptID);
    // Only root scripts are checked; an unknown or user-run script returns no issues.
    if (script == config.scripts.end() || script->second.runAs != ScriptRunAs::root)
        return issues;
    // With no field values at all, every placeholder is an error whatever its name, giving one
    // issue per placeholder per argument.
    for (const std::string& argument : script->second.arguments)
        for (const std::string& key : Template::keys(argument))
            issues.push_back(referenceError(location, "Script '" + scriptID + "' argument " + braced(key) +
                                                   " is empty: a script run " + std::string(where) +
                                                   " gets no field values"));
    return issues;
}

} // namespace tallowick
