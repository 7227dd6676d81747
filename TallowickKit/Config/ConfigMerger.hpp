#pragma once

// Finding and merging configuration documents. Managed preferences come from
// the computer-level directory (trusted) and the console user's directory
// below it (untrusted): the files named after a product domain with the
// extension ".plist" (any property-list form) or ".json", read alike. The
// merge orders the sources by priority, keeps the first definition of
// everything, reports each conflict as an issue and appends the validator's
// findings.

#include "TallowickKit/Config/ConfigIssue.hpp"
#include "TallowickKit/Model/ConfigDocument.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

struct ConfigMerger {
    ConfigMerger() = delete;

    struct SourcePair {
        ConfigSource source;
        ConfigDocument document;
    };

    // What a scan found: the documents that decode, and a finding for each
    // file that does not.
    struct Scan {
        std::vector<SourcePair> pairs;
        std::vector<ConfigIssue> issues;
    };

    // Scans the managed preferences of `paths` and merges what decodes; the
    // scan's findings come first. Never fails.
    static Configuration loadManagedPreferences(const Paths& paths,
                                                const std::optional<std::string>& consoleUser);
    // Reads `folder` as the computer-level folder is read, as trusted and
    // whoever owns it: the files named after a product domain. Never fails.
    static void scanFolder(const std::filesystem::path& folder, Scan& into);
    // Orders the pairs by priority and merges them. Never fails.
    static Configuration merge(std::vector<SourcePair> pairs);
    // The same, with the scan's findings first.
    static Configuration mergeFound(Scan found);
    // The payloads of one profile as one document: the first settings and
    // branding, every list concatenated.
    static ConfigDocument combine(std::vector<ConfigDocument> documents);

    // True when `a` comes before `b`: the base domain first, then the trusted
    // of two equal domains, then the smaller domain.
    static bool hasPriority(const ConfigSource& a, const ConfigSource& b);
};

} // namespace tallowick
