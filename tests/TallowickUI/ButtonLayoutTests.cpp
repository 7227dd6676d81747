/*
 * Checks how ButtonLayout::place orders dialog buttons and marks their kinds, and how
 * primaryButtonID picks the button that answers Return. Each case builds buttons with roleButton,
 * places them, and flattens the result with layoutText into one string, so a whole layout is
 * compared in a single expectation.
 */
#include "TallowickUI/Views/ButtonLayout.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

// Every button gets the same label, since only the id, role and actions affect placement here.
DialogButton roleButton(std::string id, DialogButtonRole role, std::vector<Action> actions = {}) {
    return DialogButton(std::move(id), LocalizedText(std::string("x")), role, std::move(actions));
}

std::string layoutText(const std::vector<PlacedButton>& placed) {
    std::string out;
    for (const PlacedButton& p : placed) {
        // Maps each kind to its one-character mark; any other kind, such as a plain secondary
        // button, adds nothing, so "later" stays bare.
        const char* kind = p.kind == ButtonKind::prominent      ? "*"
                           : p.kind == ButtonKind::destructive  ? "!"
                           : p.kind == ButtonKind::cancel       ? "^"
                           : p.kind == ButtonKind::deferralMenu ? "v"
                                                                : "";
        // Joins with single spaces and none in front: close as cancel and install as prominent
        // give "close^ install*".
        out += (out.empty() ? "" : " ") + p.button.id + kind;
    }
    return out;
}

// Left to right, with the kind after each id: * prominent (Return),
// ! destructive, ^ cancel (Escape), v deferral menu.
TEST(ButtonLayout, OrdersByRoleAndMarksTheFirstPrimary) {
    // Any deferral action makes its button a menu; emptyDefer checks that one with no options does
    // too.
    const Action defer = Action::Deferral{{60, 240}};
    const Action emptyDefer = Action::Deferral{{}};
    using R = DialogButtonRole;
    struct Case {
        const char* name;
        std::vector<DialogButton> buttons;
        const char* expected;
    } cases[] = {
        {"roles sort cancel, destructive, secondary, primary",
         {roleButton("later", R::secondary), roleButton("remove", R::destructive), roleButton("close", R::cancel),
          roleButton("install", R::primary)},
         "close^ remove! later install*"},
        {"two primaries keep their order; only the first is prominent",
         {roleButton("a", R::primary), roleButton("b", R::primary)}, "a* b"},
        {"a deferral on the first primary makes it a menu and nothing answers Return",
         {roleButton("later", R::primary, {defer}), roleButton("now", R::primary)}, "laterv now"},
        {"an empty deferral list still makes a menu", {roleButton("later", R::secondary, {emptyDefer})}, "laterv"},
        {"two cancel buttons both answer Escape", {roleButton("x", R::cancel), roleButton("y", R::cancel)}, "x^ y^"},
        {"no buttons", {}, ""},
    };
    for (const Case& c : cases) {
        // All cases share one expectation, so the trace names the case that failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layoutText(ButtonLayout::place(c.buttons)), c.expected);
    }
}

TEST(ButtonLayout, ThePrimaryButtonIsTheFirstConfiguredPrimary) {
    using R = DialogButtonRole;
    // The cancel button comes first in the input yet is passed over; of the two primaries the
    // first configured one, p, is chosen.
    EXPECT_EQ(ButtonLayout::primaryButtonID({roleButton("c", R::cancel), roleButton("p", R::primary), roleButton("q", R::primary)}),
              std::optional<std::string>("p"));
    // With no primary button there is no answer, rather than a fallback to another role.
    EXPECT_EQ(ButtonLayout::primaryButtonID({roleButton("c", R::cancel)}), std::nullopt);
    // A lone deferral button keeps its options in the given order, and as a menu it does not
    // answer Return.
    const PlacedButton menu = ButtonLayout::place({roleButton("later", R::secondary, {Action::Deferral{{60, 1440}}})})[0];
    EXPECT_EQ(menu.deferralOptions, (std::vector<std::int64_t>{60, 1440}));
    EXPECT_FALSE(menu.answersReturn());
}

} // namespace
} // namespace tallowick
