#pragma once

// A button of a dialog: its caption, its role (which decides the exit code of
// a press and whether the fields are checked first) and the actions a press
// runs.
//
//   {"ID": "later", "Label": "Later", "Role": "secondary",
//    "Actions": {"Type": "Defer", "Options": [60, 240]}}

#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

enum class DialogButtonRole { primary, secondary, destructive, cancel };

inline constexpr std::array<DialogButtonRole, 4> allDialogButtonRoles = {
    DialogButtonRole::primary, DialogButtonRole::secondary, DialogButtonRole::destructive,
    DialogButtonRole::cancel};

std::string_view rawValue(DialogButtonRole role);
// Exactly one of the raw texts (case included), or none.
std::optional<DialogButtonRole> dialogButtonRoleFromRawValue(std::string_view text);

struct DialogButton {
    std::string id;
    LocalizedText label;
    DialogButtonRole role = DialogButtonRole::primary;
    std::vector<Action> actions;
    bool closes = true;
    bool validates = true;  // when not given, true exactly for the primary role
    std::optional<std::string> keyEquivalent;

    DialogButton(std::string id, LocalizedText label, DialogButtonRole role = DialogButtonRole::primary,
                 std::vector<Action> actions = {}, bool closes = true, std::optional<bool> validates = std::nullopt,
                 std::optional<std::string> keyEquivalent = std::nullopt);

    // The minutes of the first deferral action, or none without one.
    std::optional<std::vector<std::int64_t>> deferralOptions() const;

    bool operator==(const DialogButton&) const = default;
};

// The document keys readDialogButton reads.
extern const RecordKeys buttonKeys;
DialogButton readDialogButton(const Reader& in);
Value writeDialogButton(const DialogButton& button);

}  // namespace tallowick

template <>
struct std::hash<tallowick::DialogButton> {
    std::size_t operator()(const tallowick::DialogButton& button) const noexcept;
};
