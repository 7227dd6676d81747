/*
 * Checks a merged Configuration and returns errors and warnings as ConfigIssues located by dotted
 * paths such as "Workflow.x.Stages[0]". The whole-configuration pass walks dialogs, workflows,
 * conditions, scripts and the branding images in map order. Each checker builds its own vector,
 * which `append` moves into the total. All dialogs in one pass share a PatternCheck, so each
 * distinct field regex is compiled once, and the workflow checks share a map that finds
 * identifiers whose state files collide. The public overloads for conditions, actions and media
 * are reused for nested parts, each under the location its caller passes in.
 */
#include "TallowickKit/Config/ConfigValidator.hpp"

#include "TallowickKit/Config/TemplateReferences.hpp"
#include "TallowickKit/Model/SettingsPane.hpp"
#include "TallowickKit/Model/URL.hpp"
#include "TallowickKit/Model/UTF16.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"
#include "TallowickKit/Workflow/StatusReport.hpp"

#include <unicode/uregex.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace tallowick {
namespace {

// Checked against the effective buttons, so defaults count too.
constexpr std::size_t maxButtons = 4;
// Inline media larger than this many bytes draws a warning, not an error.
constexpr std::size_t inlineMediaWarningBytes = 1'000'000;
// A schedule interval of 59 seconds is an error; 60 is accepted.
constexpr double minScheduleSeconds = 60;

ConfigIssue errorAt(std::string_view location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::error, std::string(location), std::move(message)};
}

ConfigIssue warningAt(std::string_view location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::warning, std::string(location), std::move(message)};
}

void append(std::vector<ConfigIssue>& to, std::vector<ConfigIssue> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Whether field patterns compile with the engine and settings the field
// check uses (ICU syntax, no options). Each distinct pattern is compiled once
// per pass: configurations repeat the same few patterns in many dialogs.
class PatternCheck {
public:
    bool isValid(const std::string& pattern) {
        // try_emplace inserts only a pattern not seen before, so a repeat, including one that
        // failed, reuses the stored verdict.
        auto [known, isNew] = verdicts_.try_emplace(pattern, false);
        if (isNew) {
            // ICU's C interface refuses a length of 0, so the empty pattern
            // goes in as an empty terminated text.
            const std::u16string text = utf16(pattern);
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            // The unique_ptr frees the compiled pattern on every path. The verdict also requires a
            // non-null result, not just a success status.
            std::unique_ptr<URegularExpression, decltype(&uregex_close)> compiled(
                uregex_open(text.c_str(), text.empty() ? -1 : static_cast<std::int32_t>(text.size()), 0, &parseError,
                            &status),
                uregex_close);
            known->second = U_SUCCESS(status) && compiled;
        }
        return known->second;
    }

private:
    std::unordered_map<std::string, bool> verdicts_;
};

// URL schemes are ASCII by their grammar.
std::string asciiLowerCased(std::string text) {
    // Only the bytes A–Z change: "HTTPS" becomes "https", and any other byte is left as it is.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isHexDigest(const std::string& digest) {
    // A hex SHA-256 digest is 32 bytes, written as 64 hex characters in either case.
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::vector<ConfigIssue> validateWorkflow(const Workflow& workflow, const Configuration& config) {
    std::vector<ConfigIssue> issues;
    const std::string location = "Workflow." + workflow.id;

    // An empty workflow gets this error only once, and the stage loop below does nothing.
    if (workflow.stages.empty())
        issues.push_back(errorAt(location, "No Stages (or DialogID) defined"));
    for (std::size_t i = 0; i < workflow.stages.size(); ++i) {
        const Stage& stage = workflow.stages[i];
        const std::string stageLocation = location + ".Stages[" + std::to_string(i) + "]";
        if (!config.dialogs.contains(stage.dialogID))
            issues.push_back(errorAt(stageLocation, "Unknown DialogID '" + stage.dialogID + "'"));
        // Every stage except the last needs Until. With three stages and no Until on the first,
        // the warning goes to Stages[0]; the last stage is never warned about.
        if (i + 1 < workflow.stages.size() && !stage.until)
            issues.push_back(warningAt(stageLocation,
                                       "Stage without 'Until' never escalates; later stages are unreachable"));
    }

    for (const Trigger& trigger : workflow.triggers) {
        // Each trigger kind is checked for the field it needs; kinds not listed need nothing.
        switch (trigger.kind) {
        case TriggerKind::network:
            if (!trigger.match)
                issues.push_back(errorAt(location, "network trigger needs 'Match'"));
            break;
        case TriggerKind::schedule:
            if (!trigger.interval)
                issues.push_back(errorAt(location, "schedule trigger needs 'Interval'"));
            else if (trigger.interval->seconds < minScheduleSeconds)
                issues.push_back(errorAt(location, "schedule Interval must be at least 60 seconds"));
            break;
        case TriggerKind::calendar:
            // This fails when Time is missing or does not yield hour and minute.
            if (!trigger.timeComponents())
                issues.push_back(errorAt(location, "calendar trigger needs 'Time' as HH:mm"));
            // One error is reported however many weekdays fall outside the range, for example 0 or
            // 8.
            if (std::any_of(trigger.weekdays.begin(), trigger.weekdays.end(),
                            [](std::int64_t day) { return day < 1 || day > 7; }))
                issues.push_back(errorAt(location, "Weekdays use 1 (Sunday) … 7 (Saturday)"));
            break;
        case TriggerKind::pathAppeared:
            if (!trigger.path)
                issues.push_back(errorAt(location, "pathAppeared trigger needs 'Path'"));
            break;
        case TriggerKind::appLaunched:
            if (!trigger.bundleID)
                issues.push_back(errorAt(location, "appLaunched trigger needs 'BundleID'"));
            break;
        default:
            break;
        }
    }
    if (workflow.triggers.empty())
        issues.push_back(warningAt(location, "No Triggers; the workflow only runs via 'tallowick trigger'"));

    const CompletionPolicy& completion = workflow.completion;
    // The warning needs all four to be absent: no buttons, no condition, maxRuns of zero or less,
    // and no expiry date.
    if (completion.buttonIDs.empty() && !completion.condition && completion.maxRuns <= 0 &&
        !completion.expiresAt)
        issues.push_back(warningAt(location, "No completion rule; the workflow never completes on its own"));
    if (completion.requireConditionAfterButton && !completion.condition)
        issues.push_back(errorAt(location, "RequireConditionAfterButton needs a Completion.Condition"));

    // Button IDs are gathered from the effective buttons of every stage dialog. Unknown dialogs
    // are skipped because they are already reported above.
    std::set<std::string> stageButtons;
    for (const Stage& stage : workflow.stages) {
        auto dialog = config.dialogs.find(stage.dialogID);
        if (dialog == config.dialogs.end())
            continue;
        for (const DialogButton& button : dialog->second.effectiveButtonsView())
            stageButtons.insert(button.id);
    }
    for (const std::string& buttonID : completion.buttonIDs)
        if (!stageButtons.contains(buttonID))
            issues.push_back(
                warningAt(location, "Completion button '" + buttonID + "' is not in any stage dialog"));

    // Conditions nested in the workflow are reported under the workflow's own location.
    if (workflow.eligibility)
        append(issues, ConfigValidator::validate(*workflow.eligibility, config, location));
    if (completion.condition)
        append(issues, ConfigValidator::validate(*completion.condition, config, location));
    append(issues, ConfigValidator::validate(workflow.onComplete, config, location + ".OnComplete"));
    // Scripts run on completion are checked with the field-free template check.
    for (const Action& action : workflow.onComplete)
        if (const auto* script = action.as<Action::RunScript>())
            append(issues, TemplateReferences::checkWithoutFields(script->id, config, "on completion",
                                                                  location + ".OnComplete"));
    return issues;
}

std::vector<ConfigIssue> validateScript(const Script& script) {
    std::vector<ConfigIssue> issues;
    const std::string location = "Script." + script.id;
    // Comparing the two has_value results flags both cases at once: both set or neither set.
    if (script.content.has_value() == script.path.has_value())
        issues.push_back(errorAt(location, "Exactly one of 'Content' or 'Path' is required"));
    if (script.timeoutSeconds <= 0)
        issues.push_back(errorAt(location, "TimeoutSeconds must be > 0"));
    return issues;
}

// Two identifiers whose state files would be the same file overwrite each
// other's state without a word; the later one in identifier order is reported.
void reportSharedStateFile(const std::string& workflowID, std::map<std::string, std::string>& firstByFile,
                           std::vector<ConfigIssue>& issues) {
    // emplace keeps the first workflow mapped to each file name. Workflows are visited in
    // identifier order, so the later identifier is the one reported and names the earlier one.
    std::string file = StateStore::fileName(workflowID);
    auto [it, inserted] = firstByFile.emplace(file, workflowID);
    if (!inserted)
        issues.push_back(errorAt("Workflow." + workflowID, "Workflow ID '" + workflowID +
                                                               "' shares the state file " + file +
                                                               " with workflow '" + it->second + "'"));
}

// Declared here so the public single-dialog overload, defined before it, can call it.
std::vector<ConfigIssue> validateDialog(const Dialog& dialog, const Configuration& config, PatternCheck& patterns);

} // namespace

std::vector<ConfigIssue> ConfigValidator::validate(const Configuration& config) {
    std::vector<ConfigIssue> issues;
    // One cache serves every dialog in this pass.
    PatternCheck patterns;
    for (const auto& [id, dialog] : config.dialogs)
        append(issues, validateDialog(dialog, config, patterns));
    std::map<std::string, std::string> firstByFile;
    for (const auto& [id, workflow] : config.workflows) {
        append(issues, validateWorkflow(workflow, config));
        reportSharedStateFile(id, firstByFile, issues);
    }
    for (const auto& [id, condition] : config.conditions) {
        const std::string location = "Condition." + id;
        append(issues, validate(condition, config, location));
        // Every condition from which a cycle can be reached is reported, including one that only
        // leads into a cycle.
        if (detectCycle(id, config))
            issues.push_back(errorAt(location, "Circular condition reference"));
    }
    for (const auto& [id, script] : config.scripts)
        append(issues, validateScript(script));
    // The branding's images come through the same host rule as a dialog's.
    if (config.branding.logo)
        append(issues, validate(*config.branding.logo, config.branding, "Branding.Logo"));
    if (config.branding.defaultIcon)
        append(issues, validate(*config.branding.defaultIcon, config.branding, "Branding.DefaultIcon"));
    // The figures come from the status-report limits and are divided as integers, so the message
    // shows whole MiB and KiB.
    if (config.workflows.size() > maxSurelyListedWorkflows)
        issues.push_back(warningAt("Workflows", "More workflows than one status reply is sure to list (" +
                                                    std::to_string(config.workflows.size()) + "): its " +
                                                    std::to_string(maxFrameLength / (1024 * 1024)) +
                                                    " MiB hold about " + std::to_string(maxSurelyListedWorkflows) +
                                                    " rows of " + std::to_string(typicalStatusListRowBytes / 1024) +
                                                    " KiB; beyond what fits, `tallowick status` "
                                                    "answers for one workflow at a time"));
    return issues;
}

std::vector<ConfigIssue> ConfigValidator::validate(const Condition& condition, const Configuration& config,
                                                   std::string_view location) {
    std::vector<ConfigIssue> issues;
    // Every referenced name must be a named condition in the merged configuration.
    for (const std::string& reference : condition.references())
        if (!config.conditions.contains(reference))
            issues.push_back(errorAt(location, "Unknown condition '" + reference + "'"));

    for (const ConditionLeaf& leaf : condition.leaves()) {
        // Reports a missing Value for the leaf types that compare against one.
        auto needsValue = [&] {
            if (!leaf.value)
                issues.push_back(errorAt(location, std::string(rawValue(leaf.type)) + " needs 'Value'"));
        };
        switch (leaf.type) {
        case ConditionType::osVersion:
        case ConditionType::uptimeDays:
        case ConditionType::diskFreeGB:
        case ConditionType::batteryPercent:
            needsValue();
            break;
        case ConditionType::fileExists:
            if (!leaf.path)
                issues.push_back(errorAt(location, "fileExists needs 'Path'"));
            break;
        case ConditionType::appInstalled:
            if (!leaf.bundleID && !leaf.path)
                issues.push_back(errorAt(location, "appInstalled needs 'BundleID' or 'Path'"));
            break;
        case ConditionType::profileInstalled:
            if (!leaf.identifier)
                issues.push_back(errorAt(location, "profileInstalled needs 'Identifier'"));
            break;
        case ConditionType::processRunning:
            if (!leaf.name)
                issues.push_back(errorAt(location, "processRunning needs 'Name'"));
            break;
        case ConditionType::script:
            if (!leaf.scriptID)
                issues.push_back(errorAt(location, "script condition needs 'ScriptID'"));
            else if (!config.scripts.contains(*leaf.scriptID))
                issues.push_back(errorAt(location, "Unknown ScriptID '" + *leaf.scriptID + "'"));
            else
                append(issues, TemplateReferences::checkWithoutFields(*leaf.scriptID, config, "by a condition",
                                                                      location));
            break;
        case ConditionType::network:
            if (!leaf.network)
                issues.push_back(errorAt(location, "network condition needs 'Match'"));
            break;
        case ConditionType::consoleUserIn:
            if (leaf.users.empty())
                issues.push_back(errorAt(location, "consoleUserIn needs 'Users'"));
            break;
        // These leaf types need no extra fields.
        case ConditionType::onACPower:
        case ConditionType::always:
        case ConditionType::never:
            break;
        }
    }
    return issues;
}

bool ConfigValidator::detectCycle(std::string_view from, const Configuration& config) {
    // Depth first over the reference graph with an explicit stack. Conditions
    // whose every path was explored without meeting the walk again are
    // remembered for the rest of this call, so a condition reachable along
    // many paths is walked once, not once per path.
    struct Frame {
        std::string id;
        std::vector<std::string> references;
        std::size_t next = 0;
    };
    auto start = config.conditions.find(std::string(from));
    // An unknown starting condition has no references to follow, so no cycle is found.
    if (start == config.conditions.end())
        return false;

    std::unordered_set<std::string> visiting;
    std::unordered_set<std::string> explored;
    std::vector<Frame> stack;
    // Each frame owns a copy of its references and the index of the next one to follow.
    stack.push_back({start->first, start->second.references()});
    visiting.insert(start->first);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.references.size()) {
            // Once a condition's references are all done, it leaves the current path and is never
            // walked again in this call.
            visiting.erase(frame.id);
            explored.insert(std::move(frame.id));
            stack.pop_back();
            continue;
        }
        // `frame` and `next` are not used after the push_back below, which may move the stack's
        // elements.
        const std::string& next = frame.references[frame.next++];
        // Meeting a condition that is on the current path is a cycle. For a→b, b→c, c→b, the walk
        // from a reaches b again while b is still being visited.
        if (visiting.contains(next))
            return true;
        if (explored.contains(next))
            continue;
        auto found = config.conditions.find(next);
        // Unknown references are skipped here; validate reports them.
        if (found == config.conditions.end())
            continue;
        visiting.insert(next);
        stack.push_back({found->first, found->second.references()});
    }
    return false;
}

std::vector<ConfigIssue> ConfigValidator::validate(const Dialog& dialog, const Configuration& config) {
    // A single dialog gets a fresh cache.
    PatternCheck patterns;
    return validateDialog(dialog, config, patterns);
}

namespace {

std::vector<ConfigIssue> validateDialog(const Dialog& dialog, const Configuration& config, PatternCheck& patterns) {
    std::vector<ConfigIssue> issues;
    const std::string location = "Dialog." + dialog.id;
    // Count, uniqueness and the time-out button use the effective buttons, while the style checks
    // below look at the configured `dialog.buttons`.
    const std::span<const DialogButton> buttons = dialog.effectiveButtonsView();

    if (buttons.size() > maxButtons)
        issues.push_back(errorAt(location, "At most " + std::to_string(maxButtons) + " buttons are supported"));
    {
        std::set<std::string> seen;
        // Only the first duplicate is reported, once per dialog.
        for (const DialogButton& button : buttons)
            if (!seen.insert(button.id).second) {
                issues.push_back(errorAt(location, "Button IDs must be unique"));
                break;
            }
    }
    {
        std::set<std::string> seen;
        for (const Field& field : dialog.fields)
            if (!seen.insert(field.id).second) {
                issues.push_back(errorAt(location, "Field IDs must be unique"));
                break;
            }
    }

    switch (dialog.style) {
    case DialogStyle::fullscreen:
        // No configured buttons and a time-out of exactly zero means a default OK button will be
        // shown.
        if (dialog.buttons.empty() && dialog.timeoutSeconds == 0)
            issues.push_back(
                warningAt(location, "Fullscreen dialog without buttons or timeout gets a default OK button"));
        // A full-screen dialog covers every screen: when no button closes it
        // and no time-out ends it, the user cannot get past it.
        if (!dialog.buttons.empty() && dialog.timeoutSeconds <= 0 && !dialog.allowClose &&
            std::none_of(dialog.buttons.begin(), dialog.buttons.end(),
                         [](const DialogButton& button) { return button.closes; }))
            issues.push_back(warningAt(location, "Fullscreen dialog without a closing button or timeout "
                                                 "cannot be dismissed"));
        break;
    case DialogStyle::banner: {
        // More than one field, or a single field that is not text, is warned about.
        if (dialog.fields.size() > 1 || (dialog.fields.size() == 1 && dialog.fields[0].type != FieldType::text))
            issues.push_back(warningAt(location, "Banners support at most one text field"));
        if (dialog.media.size() >= 2)
            issues.push_back(warningAt(location, "Banners show only the first image"));
        break;
    }
    case DialogStyle::loginwindow:
        if (!dialog.buttons.empty() || !dialog.fields.empty())
            issues.push_back(
                warningAt(location, "Login window notices are info-only; buttons and fields are ignored"));
        break;
    case DialogStyle::window:
        break;
    }

    // The time-out button must be among the effective buttons, so a default button's ID also
    // counts.
    if (dialog.timeoutButtonID &&
        std::none_of(buttons.begin(), buttons.end(),
                     [&](const DialogButton& b) { return b.id == *dialog.timeoutButtonID; }))
        issues.push_back(errorAt(location, "TimeoutButtonID '" + *dialog.timeoutButtonID + "' is not a button"));

    for (const Field& field : dialog.fields) {
        const std::string fieldLocation = location + ".Fields." + field.id;
        // The regex is checked only when one is given, and the help warning applies only then.
        if (field.regex) {
            if (!patterns.isValid(*field.regex))
                issues.push_back(errorAt(fieldLocation, "Invalid Regex"));
            if (!field.help && !field.info)
                issues.push_back(warningAt(fieldLocation,
                                           "Regex without Help or Info: explain the expected format to the user"));
        }
        // A dropdown or radio field without options is an error. Otherwise, a secure field marked
        // for reporting is an error.
        if ((field.type == FieldType::dropdown || field.type == FieldType::radio) && field.options.empty())
            issues.push_back(errorAt(fieldLocation, std::string(rawValue(field.type)) + " needs Options"));
        else if (field.type == FieldType::secure && field.reportValue)
            issues.push_back(errorAt(fieldLocation, "Secure fields can never be reported"));
    }

    // The references of Dialog::allMedia, in its order, without copying them.
    if (dialog.icon)
        append(issues, ConfigValidator::validate(*dialog.icon, config.branding, location));
    for (const MediaItem& item : dialog.media)
        append(issues, ConfigValidator::validate(item.source, config.branding, location));

    // Web media must be a remote reference; inline or other sources are rejected.
    for (const MediaItem& item : dialog.media)
        if (item.kind == MediaKind::web && !std::holds_alternative<MediaRef::Remote>(item.source.node))
            issues.push_back(errorAt(location, "Web media must use a URL source"));

    for (const DialogButton& button : buttons)
        append(issues, ConfigValidator::validate(button.actions, config, location + ".Buttons." + button.id));
    append(issues, TemplateReferences::check(dialog, config, location));
    return issues;
}

} // namespace

std::vector<ConfigIssue> ConfigValidator::validate(const std::vector<Action>& actions,
                                                   const Configuration& config, std::string_view location) {
    std::vector<ConfigIssue> issues;
    for (const Action& action : actions) {
        // Only these four action kinds are checked; any other kind passes unchecked.
        if (const auto* open = action.as<Action::OpenURL>()) {
            // The URL must parse and carry a scheme, so a bare "example" fails.
            std::optional<URL> url = URL::parse(open->url);
            if (!url || !url->scheme())
                issues.push_back(errorAt(location, "Invalid URL '" + open->url + "'"));
        } else if (const auto* settings = action.as<Action::OpenSettings>()) {
            if (!SettingsPane::url(settings->pane))
                issues.push_back(errorAt(location, "Unknown settings pane '" + settings->pane + "'"));
        } else if (const auto* script = action.as<Action::RunScript>()) {
            if (!config.scripts.contains(script->id))
                issues.push_back(errorAt(location, "Unknown ScriptID '" + script->id + "'"));
        } else if (const auto* deferral = action.as<Action::Deferral>()) {
            // The options must be non-empty and every value positive: {15, 0} is an error, and so
            // is an empty list.
            if (deferral->options.empty() ||
                std::any_of(deferral->options.begin(), deferral->options.end(),
                            [](std::int64_t minutes) { return minutes <= 0; }))
                issues.push_back(errorAt(location, "Defer Options must be positive minutes"));
        }
    }
    return issues;
}

std::vector<ConfigIssue> ConfigValidator::validate(const MediaRef& media, const Branding& branding,
                                                   std::string_view location) {
    std::vector<ConfigIssue> issues;
    // The scheme and host are checked separately, so one URL can produce two errors. A URL with no
    // host is shown as "?".
    for (const URL& url : media.remoteURLs()) {
        std::optional<std::string> scheme = url.scheme();
        if (!scheme || asciiLowerCased(*scheme) != "https")
            issues.push_back(errorAt(location, "Media URL must use https: " + url.absoluteString()));
        std::optional<std::string> host = url.host();
        if (!host || !branding.allowsHost(*host))
            issues.push_back(errorAt(location, "Media host '" + (host ? *host : std::string("?")) +
                                                   "' is not in Branding.AllowedMediaHosts"));
    }
    // A digest is checked only on a remote source that gives one.
    if (const auto* remote = std::get_if<MediaRef::Remote>(&media.node);
        remote && remote->sha256 && !isHexDigest(*remote->sha256))
        issues.push_back(errorAt(location, "SHA256 must be 64 hex characters"));
    if (const auto* data = std::get_if<MediaRef::Inline>(&media.node);
        data && data->data.size() > inlineMediaWarningBytes)
        issues.push_back(warningAt(location, "Inline media is " + std::to_string(data->data.size() / 1024) +
                                                 " KB; keep profiles small (< 200 KB per item)"));
    return issues;
}

} // namespace tallowick
