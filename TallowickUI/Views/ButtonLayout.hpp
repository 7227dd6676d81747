#pragma once

// The buttons of a dialog's footer as the dialog view draws them: their order
// left to right, which one is prominent and answers Return, which answer
// Escape, and which are deferral menus. Decided here, without a display, so
// the rules are tested on their own.

#include "TallowickKit/Model/DialogButton.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tallowick {

enum class ButtonKind {
    prominent,     // the first primary button: filled with the accent, Return
    destructive,   // the destructive role, no key
    cancel,        // the cancel role, Escape
    plain,         // secondary, or a primary button after the first
    deferralMenu,  // a button whose first deferral action offers choices; no key
};

struct PlacedButton {
    DialogButton button;
    ButtonKind kind = ButtonKind::plain;
    // The deferral choices in minutes, for a deferral menu.
    std::vector<std::int64_t> deferralOptions;

    bool answersReturn() const { return kind == ButtonKind::prominent; }
    bool answersEscape() const { return kind == ButtonKind::cancel; }

    bool operator==(const PlacedButton&) const = default;
};

class ButtonLayout {
public:
    // Rank of a role: cancel 0, destructive 1, secondary 2, primary 3.
    static int rank(DialogButtonRole role);

    // Sorted stably by rank, lowest first, so the primary buttons stand at
    // the trailing edge and buttons of one rank keep their configured order.
    static std::vector<DialogButton> ordered(const std::vector<DialogButton>& buttons);

    // The first button in configured order whose role is primary.
    static std::optional<std::string> primaryButtonID(const std::vector<DialogButton>& buttons);

    // The buttons left to right, each with its kind.
    static std::vector<PlacedButton> place(const std::vector<DialogButton>& buttons);
};

} // namespace tallowick
