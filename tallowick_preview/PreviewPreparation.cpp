/*
 * Prepares a dialog for preview without a display. preparePreview loads the file, calls
 * chooseDialog only when the file holds a full document, applies the style override, expands
 * placeholders with templateValues and templateValuesInLanguage, then copies branding and dialog
 * media into the preview cache inside a coroutine that cli::blocking runs to its end. Load and
 * lookup failures become cli::fail with invalidConfig, and cache and media failures with
 * mediaUnavailable. actionText and previewResult format what the window preview reports
 * afterwards.
 */
#include "tallowick_preview/PreviewPreparation.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Media/MediaManager.hpp"
#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Workflow/LocalizedFormat.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"
#include "TallowickKit/Workflow/Template.hpp"
#include "tallowick_cli/CommandSupport.hpp"
#include "tallowick_cli/DaemonBridge.hpp"
#include "tallowick_cli/FilePath.hpp"

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <variant>

#include <pwd.h>
#include <unistd.h>

namespace tallowick::preview {
namespace {

// Byte cap passed to each media->localize call in preparePreview.
constexpr std::int64_t mediaLimit = 500'000'000;

int status(ExitCode code) {
    return rawValue(code);
}

// Escapes only quote, backslash, newline, carriage return and tab; other characters pass
// unchanged, so a"b becomes "a\"b" with its surrounding quotes.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    return out + "\"";
}

// Gives Optional("x") for a value and nil for none.
std::string optionalText(const std::optional<std::string>& text) {
    return text ? "Optional(" + quoted(*text) + ")" : "nil";
}

// Joins write(value) results with ", " inside brackets: {5, 10} gives "[5, 10]", and an empty
// vector gives "[]".
template <class T, class F>
std::string list(const std::vector<T>& values, F write) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + write(values[i]);
    return out + "]";
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Tries the password entry for the real uid first, then USER, and falls back to an empty string.
std::string loginName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return entry->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

} // namespace

TemplateTable templateValues(bool sampleData) {
    TemplateTable table;
    if (sampleData) {
        table = {{"user.fullName", "Sam Sample"},
                 {"user.shortName", "ssample"},
                 {"computer.name", "Sam\u2019s MacBook Pro"},
                 {"os.version", "26.0.1"},
                 {"serial", "C02XXXXXXXXX"}};
    } else {
        // Copies the session's context for the current uid into the table key by key.
        for (auto& [key, value] : SessionInfo::templateContext(static_cast<std::uint32_t>(::getuid())))
            table.emplace(key, value);
    }
    // emplace never overwrites, so a workflow key that the session context already supplied keeps
    // that value.
    table.emplace("workflow.deadline", "Nov 20, 2026 at 5:00 PM");
    table.emplace("workflow.deferralsRemaining", "3");
    table.emplace("workflow.deferralsUsed", "0");
    table.emplace("workflow.runs", "3");
    return table;
}

TemplateTable templateValuesInLanguage(const std::string& languageTag) {
    // An empty table makes English texts use the values from templateValues.
    if (languageCode(languageTag) == "en")
        return {};
    std::tm sample{};
    sample.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 10 is November. tm_isdst of -1 lets mktime choose daylight time
    // for the local zone.
    sample.tm_mon = 10;
    sample.tm_mday = 20;
    sample.tm_hour = 17;
    sample.tm_isdst = -1;
    const Date deadline = Date::fromUnixTime(static_cast<double>(std::mktime(&sample)));
    return {{"workflow.deadline", formatDateTime(deadline, languageTag)},
            {"workflow.deferralsRemaining", formatCount(3, languageTag)},
            {"workflow.deferralsUsed", formatCount(0, languageTag)},
            {"workflow.runs", formatCount(3, languageTag)}};
}

Dialog chooseDialog(const ConfigDocument& document, const cli::PreviewOptions& options, std::ostream& notes) {
    // A workflow selection wins over --dialog. An unknown workflow, an out-of-range stage and a
    // stage whose dialog ID matches no dialog all raise the same message.
    if (options.workflow) {
        const std::string failure =
            "Workflow '" + *options.workflow + "' or stage " + std::to_string(options.stage) + " not found";
        for (const Workflow& workflow : document.workflows) {
            if (workflow.id != *options.workflow)
                continue;
            // Checked before indexing, so a negative stage or one equal to the stage count fails
            // instead of reading past the vector.
            if (options.stage < 0 || options.stage >= static_cast<std::int64_t>(workflow.stages.size()))
                throw cli::fail(failure, status(ExitCode::invalidConfig));
            const std::string& dialogID = workflow.stages[static_cast<std::size_t>(options.stage)].dialogID;
            for (const Dialog& dialog : document.dialogs) {
                if (dialog.id == dialogID)
                    return dialog;
            }
            throw cli::fail(failure, status(ExitCode::invalidConfig));
        }
        throw cli::fail(failure, status(ExitCode::invalidConfig));
    }
    if (options.dialog) {
        for (const Dialog& dialog : document.dialogs) {
            if (dialog.id == *options.dialog)
                return dialog;
        }
        throw cli::fail("Dialog '" + *options.dialog + "' not found", status(ExitCode::invalidConfig));
    }
    if (document.dialogs.empty())
        throw cli::fail("No dialogs in file", status(ExitCode::invalidConfig));
    // With several dialogs the first is still used, and the note lists every ID, for example "a,
    // b, c".
    if (document.dialogs.size() > 1) {
        std::string ids;
        for (const Dialog& dialog : document.dialogs)
            ids += (ids.empty() ? "" : ", ") + dialog.id;
        notes << "Previewing '" << document.dialogs.front().id << "'; use --dialog to pick another of: " << ids
              << '\n'
              << std::flush;
    }
    return document.dialogs.front();
}

PreparedPreview preparePreview(const cli::PreviewOptions& options, std::ostream& notes) {
    const std::filesystem::path path = cli::resolvedFilePath(options.file);
    // Only ConfigLoaderError is mapped to invalidConfig; any other exception leaves unchanged.
    ConfigLoader::Loaded loaded = [&]() -> ConfigLoader::Loaded {
        try {
            return ConfigLoader::load(path);
        } catch (const ConfigLoaderError& error) {
            throw cli::fail(error.description(), status(ExitCode::invalidConfig));
        }
    }();

    Branding branding;
    std::optional<Dialog> chosen;
    // A file holding a single Dialog has no branding, so branding stays default-constructed.
    if (auto* dialog = std::get_if<Dialog>(&loaded)) {
        chosen = std::move(*dialog);
    } else {
        const auto& document = std::get<ConfigDocument>(loaded);
        if (document.branding)
            branding = *document.branding;
        chosen = chooseDialog(document, options, notes);
    }
    Dialog dialog = std::move(*chosen);
    // A style name that dialogStyleFromRawValue does not recognise is ignored, and the file's
    // style stays.
    if (options.style) {
        if (const auto style = dialogStyleFromRawValue(*options.style))
            dialog.style = *style;
    }
    // The language callback lets each text take the sample deadline and counts written for its own
    // language.
    dialog = expanding(dialog, templateValues(options.sampleData), templateValuesInLanguage);

    std::filesystem::path cache;
    try {
        // Cache lookup runs before the coroutine, so its failure is reported as mediaUnavailable
        // without starting any media work.
        cache = MediaManager::previewCacheDirectory();
    } catch (const Error& error) {
        throw cli::fail(error.what(), status(ExitCode::mediaUnavailable));
    }
    struct Localized {
        Dialog dialog;
        Branding branding;
    };
    try {
        // Logo and default icon failures only drop that image; a failure while localizing the
        // dialog ends the coroutine and reaches the catches below.
        Localized done = cli::blocking<Localized>(
            [&](asio::any_io_executor executor) -> asio::awaitable<Localized> {
                auto media = MediaManager::create(executor, cache);
                Branding localized = branding;
                // A logo or default icon that cannot be prepared is dropped.
                try {
                    // The original branding is passed as context, not the partly localized copy.
                    localized.logo = co_await media->localize(branding.logo, branding, mediaLimit);
                } catch (const std::exception&) {
                    localized.logo.reset();
                }
                try {
                    localized.defaultIcon = co_await media->localize(branding.defaultIcon, branding, mediaLimit);
                } catch (const std::exception&) {
                    localized.defaultIcon.reset();
                }
                Dialog prepared = co_await media->localize(dialog, branding, mediaLimit);
                co_return Localized{std::move(prepared), std::move(localized)};
            });
        PreparedPreview out{std::move(done.dialog), std::move(done.branding), std::nullopt};
        // languages stays nullopt unless --language was given.
        if (options.language)
            out.languages = std::vector<std::string>{*options.language};
        return out;
    } catch (const cli::ExitStatusError&) {
        // Rethrown as is, so a failure already carrying an exit status keeps it instead of
        // becoming mediaUnavailable.
        throw;
    } catch (const std::exception& error) {
        // MediaError's texts, or a cache file that could not be written.
        throw cli::fail(error.what(), status(ExitCode::mediaUnavailable));
    }
}

// std::visit calls the Writer overload matching the action's alternative, so each alternative of
// action.kind needs an overload here.
std::string actionText(const Action& action) {
    struct Writer {
        std::string operator()(const Action::OpenURL& a) const { return "openURL(" + quoted(a.url) + ")"; }
        std::string operator()(const Action::OpenSettings& a) const { return "openSettings(" + quoted(a.pane) + ")"; }
        std::string operator()(const Action::OpenApp& a) const {
            return "openApp(bundleID: " + optionalText(a.bundleID) + ", path: " + optionalText(a.path) +
                   ", arguments: " + list(a.arguments, quoted) + ")";
        }
        std::string operator()(const Action::OpenFile& a) const { return "openFile(" + quoted(a.path) + ")"; }
        std::string operator()(const Action::RunScript& a) const { return "runScript(id: " + quoted(a.id) + ")"; }
        std::string operator()(const Action::JamfPolicy& a) const {
            return "jamfPolicy(event: " + quoted(a.event) + ")";
        }
        std::string operator()(const Action::Deferral& a) const {
            // Deferral options print as plain integers, for example {15, 60} giving
            // "deferral(options: [15, 60])".
            return "deferral(options: " + list(a.options, [](std::int64_t m) { return std::to_string(m); }) + ")";
        }
        std::string operator()(const Action::Restart& a) const { return "restart(confirm: " + boolText(a.confirm) + ")"; }
        std::string operator()(const Action::Logout& a) const { return "logout(confirm: " + boolText(a.confirm) + ")"; }
        std::string operator()(const Action::Shutdown& a) const {
            return "shutdown(confirm: " + boolText(a.confirm) + ")";
        }
        std::string operator()(const Action::CopyToClipboard& a) const {
            return "copyToClipboard(" + quoted(a.text) + ")";
        }
        std::string operator()(const Action::SetState& a) const {
            return "setState(key: " + quoted(a.key) + ", value: " + quoted(a.value) + ")";
        }
        std::string operator()(const Action::CompleteWorkflow&) const { return "completeWorkflow"; }
    };
    return std::visit(Writer{}, action.kind);
}

RunResult previewResult(const Dialog& dialog, RunOutcome outcome, std::optional<std::string> button,
                        std::map<std::string, std::string> fields, std::optional<std::int64_t> deferMinutes) {
    RunResult result;
    // Every preview result carries the fixed run ID "preview".
    result.runID = "preview";
    result.dialogID = dialog.id;
    result.user = loginName();
    result.button = std::move(button);
    result.fields = std::move(fields);
    result.outcome = outcome;
    result.deferMinutes = deferMinutes;
    result.respondedAt = SystemClock().now();
    // Set last because exitCodeForResult reads the filled result; calling it earlier would judge
    // empty fields.
    result.exitCode = rawValue(exitCodeForResult(result, &dialog));
    return result;
}

} // namespace tallowick::preview
