/*
 * Scans managed-preference folders for files named after a product domain, decodes each into a
 * ConfigDocument and merges the documents into one Configuration. scan fills a shared Scan: it
 * lists and sorts the matching files, reads each with ConfigLoader::readFile, parses it by
 * extension, strips the binary-path setting from sources that are not root-controlled, and adds
 * either a SourcePair or an issue. merge stable-sorts the pairs with hasPriority, lets the first
 * source win for settings, branding and each identifier, records every conflict, and then appends
 * ConfigValidator's findings for the merged result. combine joins one profile's payloads without
 * reporting anything.
 */
#include "TallowickKit/Config/ConfigMerger.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigValidator.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <tuple>

namespace tallowick {
namespace {

// The Settings key that only a computer-level, root-controlled source may set.
constexpr std::string_view jamfBinaryPathKey = "JamfBinaryPath";

using Scan = ConfigMerger::Scan;

// Merge findings carry the domain, or the domain with the record kind and identifier, as their
// location.
ConfigIssue mergeErrorAt(std::string location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::error, std::move(location), std::move(message)};
}

ConfigIssue mergeWarningAt(std::string location, std::string message) {
    return ConfigIssue{ConfigIssue::Severity::warning, std::move(location), std::move(message)};
}

// Root-owned and writable by nobody else. A computer-level file or folder
// that a user could have written must not decide what root runs.
bool isRootControlled(std::uint32_t owner, std::uint32_t mode) {
    // Only group and other write bits are tested: the owner is root, so its own write bit is
    // allowed. Root-owned mode 0644 passes; 0664 or 0646 fails, and so does any non-root owner.
    return owner == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A user-level source may not choose the program root runs for policies:
// the key is taken out before decoding and reported.
void dropUntrustedJamfBinaryPath(ValueMap& dictionary, const std::string& domain,
                                 std::vector<ConfigIssue>& issues) {
    // Only a Settings entry that is a map is inspected; any other shape is left for the decoder to
    // judge.
    Value* settings = dictionary.find("Settings");
    ValueMap* map = settings ? settings->getMap() : nullptr;
    if (!map)
        return;
    const Value* path = map->find(jamfBinaryPathKey);
    // A value that pruning would remove anyway (nothing after pruneEmpty, such as blank text) is
    // left in place and is not warned about, because decoding drops it.
    if (!path || !ConfigLoader::pruneEmpty(*path))
        return;
    map->remove(jamfBinaryPathKey);
    issues.push_back(
        mergeWarningAt(domain, "JamfBinaryPath is only accepted from computer-level managed preferences"));
}

// The form a managed-preference file is written in, from its extension:
// ".plist" or ".json", exactly so; any other file is not read.
enum class ManagedFileForm { plist, json };

// The name must be longer than the extension, so a file named just ".json" yields no domain. The
// match is case-sensitive, so ".PLIST" is not read. `domain` is set only on a match:
// "com.copperfen.Tallowick.plist" gives "com.copperfen.Tallowick" and plist.
std::optional<ManagedFileForm> managedFileForm(const std::string& name, std::string& domain) {
    for (const auto& [extension, form] : {std::pair{std::string_view(".plist"), ManagedFileForm::plist},
                                          std::pair{std::string_view(".json"), ManagedFileForm::json}}) {
        if (name.size() > extension.size() && name.ends_with(extension)) {
            domain = name.substr(0, name.size() - extension.size());
            return form;
        }
    }
    return std::nullopt;
}

void scan(const std::filesystem::path& directory, bool trusted, bool checkOwnership, Scan& out) {
    // Read in a fixed order, whatever the listing's: by domain, and of one
    // domain's two files the property list first, so that which of them a
    // merge prefers never depends on the file system.
    struct Entry {
        std::filesystem::path path;
        std::string domain;
        ManagedFileForm form;
    };
    std::vector<Entry> entries;
    std::error_code error;
    // The error_code overloads keep listing failures from throwing. A missing or unreadable
    // directory just ends the loop.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        std::string domain;
        const std::optional<ManagedFileForm> form = managedFileForm(it->path().filename().string(), domain);
        if (form && ConfigLoader::isTallowickDomain(domain))
            entries.push_back(Entry{it->path(), std::move(domain), *form});
    }
    // A listing that fails partway is dropped as a whole, so a partial set of files is never
    // merged. No issue is reported for it.
    if (error)
        entries.clear();
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Files sort by domain first and then by form; plist is declared before json, so a
        // domain's .plist sorts ahead of its .json.
        return std::tie(a.domain, a.form) < std::tie(b.domain, b.form);
    });

    // A folder passed as trusted stays trusted only if stat succeeds and the folder is
    // root-controlled. With checkOwnership off, the flag passed in is used as it stands. An
    // untrusted scan is never upgraded.
    bool directoryTrusted = trusted;
    if (trusted && checkOwnership) {
        struct stat info {};
        directoryTrusted = ::stat(directory.c_str(), &info) == 0 && isRootControlled(info.st_uid, info.st_mode);
    }

    for (const Entry& found : entries) {
        const std::filesystem::path& entry = found.path;
        const std::string& domain = found.domain;
        const std::string path = entry.string();

        bool tooLarge = false;
        // readFile refuses non-regular files (including a directory named like a preferences file)
        // and files over the size limit. `tooLarge` only decides whether the reason is added to
        // the message.
        std::optional<ConfigLoader::FileContents> file = ConfigLoader::readFile(entry, &tooLarge);
        if (!file) {
            std::string message = "Unreadable preferences file " + path;
            if (tooLarge)
                message += " (" + ConfigLoader::tooLargeReason() + ")";
            out.issues.push_back(mergeErrorAt(domain, std::move(message)));
            continue;
        }
        // The extension alone picks the parser: a .json file holding a property list fails as
        // invalid JSON.
        Value root;
        try {
            root = found.form == ManagedFileForm::plist ? parsePlist(file->bytes) : parseJSON(file->bytes);
        } catch (const ValueNestingError& failure) {
            out.issues.push_back(mergeErrorAt(domain, failure.what()));
            continue;
        } catch (const ValueFormatError& failure) {
            // The JSON reader's own text names offsets and tokens; the
            // loader's reason is what `tallowick validate` says of the file.
            out.issues.push_back(mergeErrorAt(domain, found.form == ManagedFileForm::plist
                                                          ? std::string(failure.what())
                                                          : ConfigLoaderError::unsupportedFormat(
                                                                std::string(ConfigLoader::invalidJSON))
                                                                .description()));
            continue;
        }
        // The top level must be a dictionary. An array or a scalar is reported with the same text
        // as a file that could not be read.
        ValueMap* dictionary = root.getMap();
        if (!dictionary) {
            out.issues.push_back(mergeErrorAt(domain, "Unreadable preferences file " + path));
            continue;
        }
        // With ownership checks on, trust needs both the folder and the file to be
        // root-controlled, using the owner and mode captured when the file was read. A root-owned
        // file in a user-writable folder is still untrusted.
        bool fileTrusted = directoryTrusted && (!checkOwnership || isRootControlled(file->owner, file->mode));
        if (!fileTrusted)
            dropUntrustedJamfBinaryPath(*dictionary, domain, out.issues);
        try {
            // The dictionary is moved in so pruning works on it in place; `root` is not used
            // afterwards. Only documents that decode reach `pairs`; a decoding failure becomes one
            // issue for the domain.
            ConfigDocument document = ConfigLoader::decodePlist(readConfigDocument, std::move(*dictionary));
            out.pairs.push_back({ConfigSource{domain, path, fileTrusted}, std::move(document)});
        } catch (const ConfigLoaderError& failure) {
            out.issues.push_back(mergeErrorAt(domain, failure.description()));
        }
    }
}

// A user name that names one folder, never a way out of the directory.
bool isPlainName(const std::string& name) {
    // The NUL test matters because a std::string can hold a NUL that the path handed to the system
    // would stop at.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Moves each record into the map unless its identifier is taken already.
template <class Record>
void mergeRecords(std::vector<Record>& records, std::map<std::string, Record>& into,
                  const std::string& domain, std::string_view kind,
                  std::vector<ConfigIssue>& issues) {
    for (Record& record : records) {
        // A single lookup gives both the duplicate test and the insertion hint. Records arrive in
        // priority order, so the first one is kept and each later one is reported at a location
        // such as "com.x Dialog.welcome".
        auto place = into.lower_bound(record.id);
        if (place != into.end() && place->first == record.id) {
            issues.push_back(mergeErrorAt(domain + " " + std::string(kind) + "." + record.id,
                                     "Duplicate ID; the definition from a higher-priority domain is used"));
            continue;
        }
        // The key is copied before the record is moved; moving both in one call would leave the
        // key's value dependent on argument evaluation order.
        std::string id = record.id;
        into.emplace_hint(place, std::move(id), std::move(record));
    }
}

} // namespace

bool ConfigMerger::hasPriority(const ConfigSource& a, const ConfigSource& b) {
    const std::string_view base = Identity::preferencesDomain;
    // The order is the base domain first, then the trusted copy of an equal domain, then the
    // domain that sorts first. For example, "a.x" comes before "b.x". Two sources with the same
    // domain and the same trust compare equal.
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
    // In dev mode ownership is not checked, so trust follows only which folder a file came from.
    const bool checkOwnership = !Identity::isDevMode();
    // The computer-level folder is scanned first and the console user's subfolder second, as
    // untrusted, into the same Scan. Without a console user, or with a name that is not plain,
    // only the computer level is read.
    scan(paths.managedPreferences, true, checkOwnership, found);
    if (consoleUser && isPlainName(*consoleUser))
        scan(paths.managedPreferences / *consoleUser, false, checkOwnership, found);
    return mergeFound(std::move(found));
}

void ConfigMerger::scanFolder(const std::filesystem::path& folder, Scan& into) {
    // No ownership check is made: every file found is trusted, whoever owns it.
    scan(folder, true, false, into);
}

Configuration ConfigMerger::mergeFound(Scan found) {
    Configuration merged = merge(std::move(found.pairs));
    // Scan findings come first, followed by merge conflicts and validator findings.
    found.issues.insert(found.issues.end(), std::make_move_iterator(merged.issues.begin()),
                        std::make_move_iterator(merged.issues.end()));
    merged.issues = std::move(found.issues);
    return merged;
}

Configuration ConfigMerger::merge(std::vector<SourcePair> pairs) {
    // The stable sort keeps scan order among equal-priority pairs, such as a domain's .plist and
    // .json in one folder, so the .plist is preferred.
    std::stable_sort(pairs.begin(), pairs.end(), [](const SourcePair& a, const SourcePair& b) {
        return hasPriority(a.source, b.source);
    });

    Configuration config = Configuration::empty();
    bool settingsTaken = false;
    bool brandingTaken = false;
    // `sources` lists every pair in priority order, including those that end up contributing
    // nothing.
    for (const SourcePair& pair : pairs)
        config.sources.push_back(pair.source);

    for (SourcePair& pair : pairs) {
        const std::string& domain = pair.source.domain;
        ConfigDocument& document = pair.document;
        // The winning settings are taken whole; fields are never combined across sources.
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
        // Scripts are taken only from trusted sources. An untrusted source's scripts are each
        // reported and dropped, while its dialogs, workflows and conditions still merge.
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
        // Conditions are merged here rather than through mergeRecords because the map stores only
        // the condition, not the whole named record.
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

    // Validation runs on the merged result, so references that cross domains resolve.
    std::vector<ConfigIssue> findings = ConfigValidator::validate(config);
    config.issues.insert(config.issues.end(), std::make_move_iterator(findings.begin()),
                         std::make_move_iterator(findings.end()));
    return config;
}

// Each piece of settings or branding is taken from the first document that has it, in the order
// given. Lists are concatenated with duplicates kept. Nothing is reported and nothing is
// validated.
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
