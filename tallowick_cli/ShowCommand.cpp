/*
 * Turns the show options into one dialog, checks it, sends it to the daemon and turns the reply
 * into output and an exit status. buildDialog takes a base dialog from a file, inline JSON or the
 * title options, preferring them in that order, then lays the remaining options over it. runShow
 * checks the option texts for UTF-8, builds the dialog and validates it locally against an empty
 * configuration. It then gathers the TALLOWICK_VAR_ environment variables and encodes a single
 * request. A waiting show carries a fresh run identifier for sendWaitingShow, while --no-wait
 * sends without one and prints the queued run's identifier.
 */
#include "tallowick_cli/ShowCommand.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigValidator.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "tallowick_cli/DaemonBridge.hpp"
#include "tallowick_cli/FilePath.hpp"
#include "tallowick_cli/PrintJSON.hpp"

#include <ostream>
#include <string_view>
#include <unistd.h>

// The process environment that dialogVariables walks; POSIX leaves its declaration to the program.
extern char** environ;

namespace tallowick::cli {
namespace {

constexpr int invalidConfigStatus = rawValue(ExitCode::invalidConfig);
constexpr int internalErrorStatus = rawValue(ExitCode::internalError);
constexpr std::string_view variablePrefix = "TALLOWICK_VAR_";

// buildDialog picks at most one source; none leads baseDialog to the "required" error.
enum class Source { none, config, json, title };

// Only reached for Source::title, so o.title is set. button1 is always added as the primary
// button, labelled "OK" unless --button1 gives a label; button2 and button3 are secondary.
Dialog dialogFromTitle(const ShowOptions& o) {
    std::vector<DialogButton> buttons;
    buttons.emplace_back("button1", LocalizedText(o.button1.value_or("OK")), DialogButtonRole::primary,
                         std::vector<Action>{}, true, true);
    // The third button may come without the second.
    if (o.button2)
        buttons.emplace_back("button2", LocalizedText(*o.button2), DialogButtonRole::secondary,
                             std::vector<Action>{}, true, false);
    if (o.button3)
        buttons.emplace_back("button3", LocalizedText(*o.button3), DialogButtonRole::secondary,
                             std::vector<Action>{}, true, false);
    // A title-built dialog gets a newly generated identifier, since no option names one.
    Dialog dialog(generatedDialogID(), LocalizedText(*o.title));
    dialog.buttons = std::move(buttons);
    return dialog;
}

// The loader yields either a lone dialog or a configuration document. A document is accepted only
// with exactly one dialog, so zero or two dialogs fail with the invalid-config status.
Dialog dialogFromFile(const std::string& argument) {
    ConfigLoader::Loaded loaded = ConfigLoader::load(resolvedFilePath(argument));
    if (Dialog* dialog = std::get_if<Dialog>(&loaded))
        return std::move(*dialog);
    std::vector<Dialog>& dialogs = std::get<ConfigDocument>(loaded).dialogs;
    if (dialogs.size() != 1)
        throw fail("--config must contain a single dialog", invalidConfigStatus);
    return std::move(dialogs.front());
}

// Every failure here ends in the invalid-config status (30): loader errors are rethrown with it,
// and Source::none leaves the switch and reaches the "required" error after the try.
Dialog baseDialog(const ShowOptions& o, Source source) {
    try {
        switch (source) {
        case Source::config: return dialogFromFile(*o.config);
        case Source::json: return ConfigLoader::decodeDialogJSON(*o.json);
        case Source::title: return dialogFromTitle(o);
        case Source::none: break;
        }
    } catch (const Error& failure) {
        // The loader's own errors, and whatever its readers let through: a
        // source that does not load is an invalid configuration either way.
        throw fail(failure.what(), invalidConfigStatus);
    }
    throw fail("--title, --json or --config is required", invalidConfigStatus);
}

// "\n" typed as two characters is a line break; nothing else is unescaped.
std::string withLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: the four characters a, backslash, n, b become "a", a line feed, "b". Two
        // backslashes followed by n give one backslash and a line feed, because the first
        // backslash is copied as it is.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Runs after the base dialog is built, so any given option replaces what the file or JSON set.
// --title is skipped for a title-built dialog, which already holds it. An --icon that
// MediaRef::shorthand rejects fails with status 30.
void applyOverrides(Dialog& dialog, const ShowOptions& o, Source source) {
    if (o.title && source != Source::title)
        dialog.title = LocalizedText(*o.title);
    if (o.subtitle)
        dialog.subtitle = LocalizedText(*o.subtitle);
    if (o.message)
        dialog.message = LocalizedText(withLineBreaks(*o.message));
    if (o.icon) {
        std::optional<MediaRef> icon = MediaRef::shorthand(*o.icon);
        if (!icon)
            throw fail("Invalid --icon", invalidConfigStatus);
        dialog.icon = std::move(*icon);
    }
    // The parser admitted only raw values, so each lookup succeeds.
    if (o.style)
        dialog.style = dialogStyleFromRawValue(*o.style).value_or(dialog.style);
    if (o.priority)
        dialog.priority = priorityFromRawValue(*o.priority).value_or(dialog.priority);
    if (o.size)
        dialog.size = dialogSizeFromRawValue(*o.size).value_or(dialog.size);
    // --timeout and --timeout-button are copied unchecked here; checkLocally later runs the
    // validator over the finished dialog.
    if (o.timeout)
        dialog.timeoutSeconds = *o.timeout;
    if (o.timeoutButton)
        dialog.timeoutButtonID = *o.timeoutButton;
}

// The texts that go into the dialog must be UTF-8 to travel; the first
// option that is not is named.
void checkOptionTexts(const ShowOptions& o) {
    // The order of this table decides which option is named when several fail; --config is not
    // among the texts checked.
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"--json", &o.json},       {"--title", &o.title},     {"--subtitle", &o.subtitle},
        {"--message", &o.message}, {"--icon", &o.icon},       {"--button1", &o.button1},
        {"--button2", &o.button2}, {"--button3", &o.button3}, {"--timeout-button", &o.timeoutButton},
    };
    for (const auto& [option, text] : texts)
        if (*text && !isValidUtf8(**text))
            throw fail(std::string(option) + " is not valid UTF-8", invalidConfigStatus);
}

// Findings about media hosts, scripts and placeholders are left to the
// daemon, which judges them against the configuration it has and the values
// it fills in; warnings are not shown.
void checkLocally(const Dialog& dialog) {
    // All remaining errors are joined one per line into a single failure, so every one is reported
    // at once rather than only the first.
    std::string text;
    // Validated against Configuration::empty(), so nothing that depends on the managed
    // configuration can be judged here.
    for (const ConfigIssue& issue : ConfigValidator::validate(dialog, Configuration::empty())) {
        if (issue.severity != ConfigIssue::Severity::error)
            continue;
        if (issue.message.find("AllowedMediaHosts") != std::string::npos ||
            issue.message.find("ScriptID") != std::string::npos ||
            issue.message.find("{{") != std::string::npos)
            continue;
        if (!text.empty())
            text += '\n';
        text += issue.description();
    }
    if (!text.empty())
        throw fail(text, invalidConfigStatus);
}

} // namespace

Dialog buildDialog(const ShowOptions& o) {
    // A file wins over inline JSON, which wins over the title.
    Source source = o.config ? Source::config : o.json ? Source::json : o.title ? Source::title : Source::none;
    // Base first, then overrides: an option given alongside --config or --json wins over the
    // file's or JSON's value.
    Dialog dialog = baseDialog(o, source);
    applyOverrides(dialog, o, source);
    return dialog;
}

// Only entries with '=' and the TALLOWICK_VAR_ prefix are taken, and the name keeps its prefix:
// TALLOWICK_VAR_HOST=mac becomes values["TALLOWICK_VAR_HOST"] = "mac". The UTF-8 check covers the
// whole entry, so a bad byte in either the name or the value moves the name to notUTF8.
DialogVariables dialogVariables() {
    DialogVariables variables;
    // environ is tested for null before its first entry is read.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || !text.starts_with(variablePrefix))
            continue;
        std::string name(text.substr(0, equals));
        if (!isValidUtf8(text)) {
            variables.notUTF8.push_back(std::move(name));
            continue;
        }
        variables.values.emplace(std::move(name), std::string(text.substr(equals + 1)));
    }
    return variables;
}

// Option texts, the dialog and local validation are all checked before any daemon contact, so each
// of these failures exits 30 with no request sent.
int runShow(const ShowOptions& options, std::ostream& out) {
    checkOptionTexts(options);
    Dialog dialog = buildDialog(options);
    checkLocally(dialog);
    DialogVariables variables = dialogVariables();
    for (const std::string& name : variables.notUTF8)
        warn(escapingInvalidUtf8(name) + " is not valid UTF-8 and is left out");
    // A waiting show names its run, so that it can ask for it again should
    // the daemon restart while the person answers.
    std::optional<std::string> runID;
    if (!options.noWait)
        runID = randomUUID();
    // The second ShowRequest argument tells the daemon whether to answer with the result or with a
    // queued run.
    std::string request = XPCCodec::encode(
        DaemonRequest(DaemonRequest::Show{ShowRequest(dialog, !options.noWait, std::move(variables.values), runID)}));
    // An empty encoding is taken to mean text that could not be encoded as UTF-8.
    if (request.empty())
        throw fail("The dialog holds text that is not valid UTF-8", invalidConfigStatus);
    // Checked here against maxFramePayload, so an oversized request never reaches the daemon.
    if (request.size() > maxFramePayload)
        throw fail("The request is too large: " + std::to_string(request.size()) +
                       " bytes, more than the 16 MiB a message may hold",
                   invalidConfigStatus);
    const DaemonResponse response =
        runID ? sendWaitingShow(std::move(request), *runID) : sendPayload(std::move(request));
    // Queued is the --no-wait answer: only the run identifier is printed, with status 0.
    if (const auto* queued = response.as<DaemonResponse::Queued>()) {
        out << queued->runID << '\n';
        return 0;
    }
    // A finished run prints its JSON and exits with the code exitCodeForResult derives from both
    // the result and the dialog.
    if (const auto* result = response.as<DaemonResponse::Result>()) {
        printJSON(writeRunResult(result->result), out);
        return rawValue(exitCodeForResult(result->result, &dialog));
    }
    // An error reply goes to failWithErrorReply; any other reply kind, or falling past it, ends
    // with status 1.
    if (const auto* error = response.as<DaemonResponse::Error>())
        failWithErrorReply(*error);
    throw fail("Unexpected reply", internalErrorStatus);
}

} // namespace tallowick::cli
