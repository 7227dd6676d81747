#pragma once

// Placeholders that would expand to nothing where the daemon fills them: a
// value name no table has ("{{user.fullname}}"), a field the dialog lacks or
// names in the wrong case ("{{field.email}}" for "{{field.EMAIL}}"), and any
// placeholder in the arguments of a script that gets no field values. Each
// such placeholder vanishes without a word at run time; these checks report
// it instead.

#include "TallowickKit/Config/ConfigIssue.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/Model/Dialog.hpp"

#include <string_view>
#include <vector>

namespace tallowick {

struct TemplateReferences {
    TemplateReferences() = delete;

    // The placeholders of the dialog's texts, and of the arguments of the
    // scripts and the SetState values its buttons name, at `location`.
    static std::vector<ConfigIssue> check(const Dialog& dialog, const Configuration& config,
                                          std::string_view location);

    // The arguments of the script `scriptID` when it runs where no field
    // values are given (`where`: "on completion", "by a condition").
    static std::vector<ConfigIssue> checkWithoutFields(const std::string& scriptID, const Configuration& config,
                                                       std::string_view where, std::string_view location);
};

} // namespace tallowick
