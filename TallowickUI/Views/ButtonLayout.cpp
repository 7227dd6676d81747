/*
 * Orders dialog buttons by role (cancel, destructive, secondary, primary) and gives each one a
 * display kind. Deferral options come first and make a menu; next, a single prominent button for
 * the primary identifier; then destructive and cancel styles; every other button is plain.
 */
#include "TallowickUI/Views/ButtonLayout.hpp"

#include <algorithm>

namespace tallowick {

int ButtonLayout::rank(DialogButtonRole role) {
    switch (role) {
    case DialogButtonRole::cancel: return 0;
    case DialogButtonRole::destructive: return 1;
    case DialogButtonRole::secondary: return 2;
    case DialogButtonRole::primary: return 3;
    }
    // A role value outside the listed cases ranks as secondary.
    return 2;
}

std::vector<DialogButton> ButtonLayout::ordered(const std::vector<DialogButton>& buttons) {
    std::vector<DialogButton> out = buttons;
    // The stable sort keeps the given order within a role: primary OK, cancel X, secondary A
    // becomes X, A, OK.
    std::stable_sort(out.begin(), out.end(),
                     [](const DialogButton& a, const DialogButton& b) { return rank(a.role) < rank(b.role); });
    return out;
}

// Searches the given order, not the sorted one, and returns the id of the first primary button.
std::optional<std::string> ButtonLayout::primaryButtonID(const std::vector<DialogButton>& buttons) {
    for (const DialogButton& button : buttons) {
        if (button.role == DialogButtonRole::primary)
            return button.id;
    }
    return std::nullopt;
}

std::vector<PlacedButton> ButtonLayout::place(const std::vector<DialogButton>& buttons) {
    const std::optional<std::string> primary = primaryButtonID(buttons);
    std::vector<PlacedButton> out;
    bool prominentTaken = false;
    for (DialogButton& button : ordered(buttons)) {
        PlacedButton placed{std::move(button), ButtonKind::plain, {}};
        // A button with deferral options becomes a menu whatever its role or id.
        if (const auto options = placed.button.deferralOptions()) {
            placed.kind = ButtonKind::deferralMenu;
            placed.deferralOptions = *options;
        } else if (primary && placed.button.id == *primary && !prominentTaken) {
            // Identifiers may repeat; only one button is ever prominent.
            placed.kind = ButtonKind::prominent;
            prominentTaken = true;
        } else if (placed.button.role == DialogButtonRole::destructive) {
            placed.kind = ButtonKind::destructive;
        } else if (placed.button.role == DialogButtonRole::cancel) {
            placed.kind = ButtonKind::cancel;
        }
        // A deferral menu that carries the primary id still uses up the prominence, so a later
        // button with the same id stays plain or gets its role's kind.
        if (primary && placed.button.id == *primary && placed.kind == ButtonKind::deferralMenu)
            prominentTaken = true;
        out.push_back(std::move(placed));
    }
    return out;
}

} // namespace tallowick
