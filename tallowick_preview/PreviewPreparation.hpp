#pragma once

// The part of `tallowick preview` that needs no display: read the file, pick
// the dialog (a single dialog, a workflow's stage, a named dialog or the
// first), apply the style override, fill the placeholders with this
// machine's values or neutral samples, and copy the media into the preview's
// private cache. Failures end the command through fail() with the tool's
// texts and exit statuses (30 for files and lookups, 40 for media).

#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/ConfigDocument.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "TallowickKit/Workflow/Template.hpp"
#include "tallowick_cli/CommandOptions.hpp"

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::preview {

struct PreparedPreview {
    // After placeholders, media and the style override.
    Dialog dialog;
    Branding branding;
    // A one-element list for --language, else none (the user's languages).
    std::optional<std::vector<std::string>> languages;
};

// The template table: the sample values or this machine's and user's, plus
// the workflow values (a key already present keeps its value).
TemplateTable templateValues(bool sampleData);

// The workflow values for a text in another language than English: the
// sample deadline (20 November 2026, 17:00 on this machine) and the sample
// counts as that language writes them. English texts keep the table's.
TemplateTable templateValuesInLanguage(const std::string& languageTag);

// Loads, chooses and prepares; notes (several dialogs) go to `notes`.
PreparedPreview preparePreview(const cli::PreviewOptions& options, std::ostream& notes);

// Chooses the dialog of a loaded file; fails as preparePreview() does.
Dialog chooseDialog(const ConfigDocument& document, const cli::PreviewOptions& options, std::ostream& notes);

// "openURL(\"https://x\")", "runScript(id: \"cleanup\")", "completeWorkflow".
std::string actionText(const Action& action);

// The result printed when the window preview ends.
RunResult previewResult(const Dialog& dialog, RunOutcome outcome, std::optional<std::string> button,
                        std::map<std::string, std::string> fields, std::optional<std::int64_t> deferMinutes);

} // namespace tallowick::preview
