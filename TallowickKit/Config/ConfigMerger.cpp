#include "TallowickKit/Config/ConfigMerger.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigValidator.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <system_error>

namespace tallowick {
namespace {

constexpr std::string_view jamfBinaryPathKey = "JamfBinaryPath";

struct Scan {
    std::vector<ConfigMerger::SourcePair> pairs;
    std::vector<ConfigIssue> issues;
};

ConfigIssue mergeErrorAt(std::string location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::error, std::move(location), std::move(message)};
}

ConfigIssue mergeWarningAt(std::string location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::warning, std::move(location), std::move(message)};
}

// Root-owned and writable by nobody else. A computer-level file or folder
// that a user could have written must not decide what root runs.
bool isRootControlled(std::uint32_t owner, std::uint32_t mode) {
    return owner == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A user-level source may not choose the program root runs for policies:
// the key is taken out before decoding and reported.
void dropUntrustedJamfBinaryPath(ValueMap& dictionary, const std::string& domain,
                                 std::vector<ConfigIssue>& issues) {
    Value* settings = dictionary.find("Settings");
    ValueMap* map = settings ? settings->getMap() : nullptr;
    if (!map)
        return;
    const Value* path = map->find(jamfBinaryPathKey);
    if (!path || !ConfigLoader::pruneEmpty(*path))
        return;
    map->remove(jamfBinaryPathKey);
    issues.push_back(
        mergeWarningAt(domain, "JamfBinaryPath is only accepted from computer-level managed preferences"));
}

void scan(const std::filesystem::path& directory, bool trusted, bool checkOwnership, Scan& out) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error))
        entries.push_back(it->path());
    if (error)
        entries.clear();

    bool directoryTrusted = trusted;
    if (trusted && checkOwnership) {
        struct stat info {};
        directoryTrusted = ::stat(directory.c_str(), &info) == 0 && isRootControlled(info.st_uid, info.st_mode);
    }

    for (const std::filesystem::path& entry : entries) {
        const std::string name = entry.filename().string();
        constexpr std::string_view extension = ".plist";
        if (name.size() <= extension.size() || !name.ends_with(extension))
            continue;
        const std::string domain = name.substr(0, name.size() - extension.size());
        if (!ConfigLoader::isTallowickDomain(domain))
            continue;
        const std::string path = entry.string();

        bool tooLarge = false;
        std::optional<ConfigLoader::FileContents> file = ConfigLoader::readFile(entry, &tooLarge);
        if (!file) {
            std::string message = "Unreadable preferences file " + path;
            if (tooLarge)
                message += " (" + ConfigLoader::tooLargeReason() + ")";
            out.issues.push_back(mergeErrorAt(domain, std::move(message)));
            continue;
        }
        Value root;
        try {
            root = parsePlist(file->bytes);
        } catch (const ValueFormatError& failure) {
            out.issues.push_back(mergeErrorAt(domain, failure.what()));
            continue;
        }
        ValueMap* dictionary = root.getMap();
        if (!dictionary) {
            out.issues.push_back(mergeErrorAt(domain, "Unreadable preferences file " + path));
            continue;
        }
        bool fileTrusted = directoryTrusted && (!checkOwnership || isRootControlled(file->owner, file->mode));
        if (!fileTrusted)
            dropUntrustedJamfBinaryPath(*dictionary, domain, out.issues);
        try {
            ConfigDocument document = ConfigLoader::decodePlist(readConfigDocument, std::move(*dictionary));
            out.pairs.push_back({ConfigSource{domain, path, fileTrusted}, std::move(document)});
        } catch (const ConfigLoaderError& failure) {
            out.issues.push_back(mergeErrorAt(domain, failure.description()));
        }
    }
}

// A user name that names one folder, never a way out of the directory.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Moves each record into the map unless its identifier is taken already.
template <class Record>
void mergeRecords(std::vector<Record>& records, std::map<std::string, Record>& into,
                  const std::string& domain, std::string_view kind,
                  std::vector<ConfigIssue>& issues) {
    for (Record& record : records) {
        auto place = into.lower_bound(record.id);
        if (place != into.end() && place->first == record.id) {
            issues.push_back(mergeErrorAt(domain + " " + std::string(kind) + "." + record.id,
                                     "Duplicate ID; the definition from a higher-priority domain is used"));
            continue;
        }
        std::string id = record.id;
        into.emplace_hint(place, std::move(id), std::move(record));
    }
}

} // namespace

bool ConfigMerger::hasPriority(const ConfigSource& a, const ConfigSource& b) {
    const std::string_view base = Identity::preferencesDomain;
    bool aBase = a.domain == base;
    bool bBase = b.domain == base;
    if (aBase != bBase)
        return aBase;
    if (a.domain == b.domain)
        return a.trusted && !b.trusted;
    return a.domain < b.domain;
}

Configuration ConfigMerger::loadManagedPreferences(const Paths& paths,
                                                   const std::optional<std::string>& consoleUser) {
    Scan found;
    const bool checkOwnership = !Identity::isDevMode();
    scan(paths.managedPreferences, true, checkOwnership, found);
    if (consoleUser && isPlainName(*consoleUser))
        scan(paths.managedPreferences / *consoleUser, false, checkOwnership, found);
    Configuration merged = merge(std::move(found.pairs));
    found.issues.insert(found.issues.end(), std::make_move_iterator(merged.issues.begin()),
                        std::make_move_iterator(merged.issues.end()));
    merged.issues = std::move(found.issues);
    return merged;
}

Configuration ConfigMerger::merge(std::vector<SourcePair> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const SourcePair& a, const SourcePair& b) {
        return hasPriority(a.source, b.source);
    });

    Configuration config = Configuration::empty();
    bool settingsTaken = false;
    bool brandingTaken = false;
    for (const SourcePair& pair : pairs)
        config.sources.push_back(pair.source);

    for (SourcePair& pair : pairs) {
        const std::string& domain = pair.source.domain;
        ConfigDocument& document = pair.document;
        if (document.settings) {
            if (!settingsTaken) {
                config.settings = std::move(*document.settings);
                settingsTaken = true;
            } else {
                config.issues.push_back(
                    mergeWarningAt(domain, "Settings ignored (already defined by a higher-priority domain)"));
            }
        }
        if (document.branding) {
            if (!brandingTaken) {
                config.branding = std::move(*document.branding);
                brandingTaken = true;
            } else {
                config.issues.push_back(
                    mergeWarningAt(domain, "Branding ignored (already defined by a higher-priority domain)"));
            }
        }
        if (pair.source.trusted) {
            mergeRecords(document.scripts, config.scripts, domain, "Script", config.issues);
        } else {
            for (const Script& script : document.scripts)
                config.issues.push_back(
                    mergeErrorAt(domain + " Scripts." + script.id,
                            "Scripts are only accepted from computer-level managed preferences"));
        }
        mergeRecords(document.dialogs, config.dialogs, domain, "Dialog", config.issues);
        mergeRecords(document.workflows, config.workflows, domain, "Workflow", config.issues);
        for (NamedCondition& named : document.conditions) {
            auto place = config.conditions.lower_bound(named.id);
            if (place != config.conditions.end() && place->first == named.id) {
                config.issues.push_back(
                    mergeErrorAt(domain + " Condition." + named.id,
                            "Duplicate ID; the definition from a higher-priority domain is used"));
                continue;
            }
            config.conditions.emplace_hint(place, named.id, std::move(named.condition));
        }
    }

    std::vector<ConfigIssue> findings = ConfigValidator::validate(config);
    config.issues.insert(config.issues.end(), std::make_move_iterator(findings.begin()),
                         std::make_move_iterator(findings.end()));
    return config;
}

ConfigDocument ConfigMerger::combine(std::vector<ConfigDocument> documents) {
    ConfigDocument combined;
    auto moveAll = [](auto& from, auto& to) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    for (ConfigDocument& document : documents) {
        if (!combined.settings && document.settings)
            combined.settings = std::move(document.settings);
        if (!combined.branding && document.branding)
            combined.branding = std::move(document.branding);
        moveAll(document.scripts, combined.scripts);
        moveAll(document.dialogs, combined.dialogs);
        moveAll(document.workflows, combined.workflows);
        moveAll(document.conditions, combined.conditions);
    }
    return combined;
}

} // namespace tallowick
