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

// The summary and the findings; 30 when any finding is an error.
int report(const Configuration& config, const ValidateOptions& options, std::ostream& out) {
    const std::vector<ConfigIssue>& issues = config.issues;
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

// The domain a file given in a set is merged under: its name's, when the
// daemon would read it under that name, else the product's own.
std::string domainOf(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    for (std::string_view extension : {std::string_view(".plist"), std::string_view(".json")}) {
        if (name.size() > extension.size() && name.ends_with(extension)) {
            std::string domain = name.substr(0, name.size() - extension.size());
            if (ConfigLoader::isTallowickDomain(domain))
                return domain;
        }
    }
    return std::string(Identity::preferencesDomain);
}

ConfigIssue errorIn(const std::filesystem::path& path, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::error, path.filename().string(), std::move(message)};
}

// A folder, or several files, read and merged as the daemon reads and
// merges its managed folder: a file that cannot be read is a finding and
// the others are merged without it.
Configuration mergedSet(const std::vector<std::filesystem::path>& paths) {
    ConfigMerger::Scan found;
    for (const std::filesystem::path& path : paths) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            const std::size_t before = found.pairs.size() + found.issues.size();
            ConfigMerger::scanFolder(path, found);
            if (found.pairs.size() + found.issues.size() == before)
                found.issues.push_back(ConfigIssue{
                    ConfigIssue::Severity::warning, path.string(),
                    "No file here has a name the daemon reads (" + std::string(Identity::preferencesDomain) +
                        ".plist or .json, or " + std::string(Identity::preferencesDomain) + ".NAME.plist or .json)"});
            continue;
        }
        try {
            ConfigLoader::Loaded loaded = ConfigLoader::load(path);
            if (std::holds_alternative<Dialog>(loaded)) {
                found.issues.push_back(errorIn(path, "A single dialog is no managed document; validate it on its own"));
                continue;
            }
            found.pairs.push_back({ConfigSource{domainOf(path), path.string(), true},
                                   std::get<ConfigDocument>(std::move(loaded))});
        } catch (const std::exception& failure) {
            found.issues.push_back(errorIn(path, failure.what()));
        }
    }
    return ConfigMerger::mergeFound(std::move(found));
}

} // namespace

int runValidate(const ValidateOptions& options, std::ostream& out) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& argument : options.files)
        paths.push_back(resolvedFilePath(argument));
    std::error_code notFolder;
    if (paths.size() != 1 || std::filesystem::is_directory(paths.front(), notFolder))
        return report(mergedSet(paths), options, out);

    const std::filesystem::path& file = paths.front();
    Configuration config = Configuration::empty();
    try {
        ConfigLoader::Loaded loaded = ConfigLoader::load(file);
        if (Dialog* dialog = std::get_if<Dialog>(&loaded)) {
            config.dialogs.insert_or_assign(dialog->id, *dialog);
            config.issues = ConfigValidator::validate(*dialog, config);
        } else {
            std::vector<ConfigMerger::SourcePair> pairs;
            pairs.push_back({ConfigSource{std::string(Identity::preferencesDomain), file.string(), true},
                             std::get<ConfigDocument>(std::move(loaded))});
            config = ConfigMerger::merge(std::move(pairs));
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

    return report(config, options, out);
}

} // namespace tallowick::cli
