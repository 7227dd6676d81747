#include "tallowick_cli/ValidateCommand.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigMerger.hpp"
#include "TallowickKit/Config/ConfigValidator.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "tallowick_cli/FilePath.hpp"
#include "tallowick_cli/PrintJSON.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

namespace tallowick::cli {
namespace {

constexpr int invalidConfigStatus = 30;

void printIssues(const std::vector<ConfigIssue>& issues, std::ostream& out) {
    if (issues.empty()) {
        out << "\u2713 No issues\n";
        return;
    }
    for (const ConfigIssue& issue : issues) {
        // The warning sign with the text-presentation selector, so terminals
        // do not draw it as a coloured emoji.
        out << (issue.severity == ConfigIssue::Severity::error ? "\u2717 " : "\u26A0\uFE0E ")
            << issue.description() << '\n';
    }
}

} // namespace

int runValidate(const ValidateOptions& options, std::ostream& out) {
    const std::filesystem::path file = resolvedFilePath(options.file);
    Configuration config = Configuration::empty();
    std::vector<ConfigIssue> issues;
    try {
        ConfigLoader::Loaded loaded = ConfigLoader::load(file);
        if (Dialog* dialog = std::get_if<Dialog>(&loaded)) {
            config.dialogs.insert_or_assign(dialog->id, *dialog);
            issues = ConfigValidator::validate(*dialog, config);
            config.issues = issues;
        } else {
            std::vector<ConfigMerger::SourcePair> pairs;
            pairs.push_back({ConfigSource{std::string(Identity::preferencesDomain), file.string(), true},
                             std::get<ConfigDocument>(std::move(loaded))});
            config = ConfigMerger::merge(std::move(pairs));
            issues = config.issues;
        }
    } catch (const std::exception& failure) {
        // The loader's own failures and anything its readers pass on alike:
        // every failure to load is reported here, never on standard error.
        if (options.json) {
            ConfigIssue issue{ConfigIssue::Severity::error, file.filename().string(), failure.what()};
            printJSON(writeList(std::vector<ConfigIssue>{issue}, writeConfigIssue), out);
        } else {
            out << "\u2717 " << failure.what() << '\n';
        }
        return invalidConfigStatus;
    }

    if (options.json) {
        printJSON(writeList(issues, writeConfigIssue), out);
    } else {
        out << config.dialogs.size() << " dialog(s), " << config.workflows.size() << " workflow(s), "
            << config.scripts.size() << " script(s), " << config.conditions.size() << " condition(s)\n";
        printIssues(issues, out);
    }
    bool anyError = std::any_of(issues.begin(), issues.end(), [](const ConfigIssue& issue) {
        return issue.severity == ConfigIssue::Severity::error;
    });
    return anyError ? invalidConfigStatus : 0;
}

} // namespace tallowick::cli
