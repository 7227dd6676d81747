#pragma once

// The merged configuration the daemon runs on, and where its documents came
// from. The merge builds it (first definition by priority wins); every
// holder treats it as a value and replaces it whole on reload.

#include "TallowickKit/Config/ConfigIssue.hpp"
#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Script.hpp"
#include "TallowickKit/Model/Settings.hpp"
#include "TallowickKit/Model/Value.hpp"
#include "TallowickKit/Model/Workflow.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tallowick {

struct ConfigSource {
    std::string domain;  // the preferences domain (the product's own for a file)
    std::string path;    // the file the document was read from
    bool trusted = false;  // computer-level preferences and files named on the command line

    bool operator==(const ConfigSource&) const = default;
};

struct Configuration {
    Settings settings;
    Branding branding;
    // Each map's key equals its record's identifier.
    std::map<std::string, Script> scripts;
    std::map<std::string, Dialog> dialogs;
    std::map<std::string, Workflow> workflows;
    // The condition of each named condition, under the named condition's id.
    std::map<std::string, Condition> conditions;
    std::vector<ConfigSource> sources;  // in priority order, also those that gave nothing
    std::vector<ConfigIssue> issues;    // reading and merge findings, then the validator's

    // Before anything is loaded: default settings, an empty branding, no
    // records, sources or issues. Each call returns its own copy.
    static Configuration empty();

    bool operator==(const Configuration&) const = default;
};

// Coded forms, keyed by the field names exactly; every key required.
ConfigSource readConfigSource(const Reader& in);
Value writeConfigSource(const ConfigSource& source);

Configuration readConfiguration(const Reader& in);
Value writeConfiguration(const Configuration& configuration);

}  // namespace tallowick

template <>
struct std::hash<tallowick::ConfigSource> {
    std::size_t operator()(const tallowick::ConfigSource& value) const noexcept;
};

template <>
struct std::hash<tallowick::Configuration> {
    std::size_t operator()(const tallowick::Configuration& value) const noexcept;
};
