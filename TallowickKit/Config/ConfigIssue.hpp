#pragma once

// One finding about a configuration that does not stop it from loading: the
// merge of managed-preference sources and the validator report lists of
// these, and the merged configuration keeps them all.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

struct ConfigIssue {
    enum class Severity { error, warning };

    Severity severity = Severity::error;
    // A dotted place such as "Workflow.w1.Stages[0]" or "Dialog.d.Fields.f",
    // optionally led by a preferences domain and one blank.
    std::string location;
    std::string message;

    // "[error] Workflow.w1: message"; the form logs, health checks and the
    // command-line tool show.
    std::string description() const;

    bool operator==(const ConfigIssue&) const = default;
};

std::string_view rawValue(ConfigIssue::Severity severity);
// Exactly "error" or "warning", case included; anything else is none.
std::optional<ConfigIssue::Severity> configIssueSeverityFromRawValue(std::string_view text);

// The coded form: {"severity", "location", "message"}, all three required.
ConfigIssue readConfigIssue(const Reader& in);
Value writeConfigIssue(const ConfigIssue& issue);

}  // namespace tallowick

template <>
struct std::hash<tallowick::ConfigIssue> {
    std::size_t operator()(const tallowick::ConfigIssue& issue) const noexcept;
};
