#pragma once

// The checks that turn a configuration into findings: references between
// records (a stage naming a missing dialog, a condition referring to itself),
// values that are well formed but useless (a schedule every ten seconds) and
// unsafe media. Nothing is changed and nothing fails; every finding is a
// ConfigIssue, in a fixed order, and the caller decides what to do with it.

#include "TallowickKit/Config/ConfigIssue.hpp"
#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/MediaRef.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct ConfigValidator {
    ConfigValidator() = delete;

    // Dialogs, workflows, named conditions and scripts, each group in
    // ascending order of identifier.
    static std::vector<ConfigIssue> validate(const Configuration& config);

    // References and required parameters of a condition tree, at `location`.
    static std::vector<ConfigIssue> validate(const Condition& condition, const Configuration& config,
                                             std::string_view location);
    // True when a cycle of references can be reached from the named condition.
    static bool detectCycle(std::string_view from, const Configuration& config);

    // One dialog against the branding and scripts of `config`.
    static std::vector<ConfigIssue> validate(const Dialog& dialog, const Configuration& config);
    // Button or completion actions, at `location`.
    static std::vector<ConfigIssue> validate(const std::vector<Action>& actions,
                                             const Configuration& config, std::string_view location);
    // One media reference against the branding's host rule, at `location`.
    static std::vector<ConfigIssue> validate(const MediaRef& media, const Branding& branding,
                                             std::string_view location);

};

} // namespace tallowick
