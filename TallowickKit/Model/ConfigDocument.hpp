#pragma once

// One source's contribution to the configuration: the managed preferences
// of one preferences domain, or one configuration file.
//
//   {"Settings": {...}, "Branding": {...}, "Scripts": [...], "Dialogs": [...],
//    "Workflows": [...], "Conditions": [...]}
//
// Lists keep document order and duplicate identifiers; the merge decides
// which definition wins. An absent "Settings" or "Branding" stays absent so
// the merge can take it from a lower-priority source.

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Script.hpp"
#include "TallowickKit/Model/Settings.hpp"
#include "TallowickKit/Model/Value.hpp"
#include "TallowickKit/Model/Workflow.hpp"

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tallowick {

struct ConfigDocument {
    std::optional<Settings> settings;
    std::optional<Branding> branding;
    std::vector<Script> scripts;
    std::vector<Dialog> dialogs;
    std::vector<Workflow> workflows;
    std::vector<NamedCondition> conditions;

    bool operator==(const ConfigDocument&) const = default;
};

// The document keys readConfigDocument reads.
extern const RecordKeys documentKeys;
// The first failure anywhere fails the whole document; nothing read before
// it is kept.
ConfigDocument readConfigDocument(const Reader& in);

// The keys of every kind of record a configuration document holds: the
// document's own, then its records'. The configuration reference and the
// schema are checked against them.
std::span<const RecordKeys* const> documentRecordKeys();
Value writeConfigDocument(const ConfigDocument& document);

}  // namespace tallowick

template <>
struct std::hash<tallowick::ConfigDocument> {
    std::size_t operator()(const tallowick::ConfigDocument& value) const noexcept;
};
