#include "TallowickUI/Views/ButtonLayout.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

DialogButton button(std::string id, DialogButtonRole role, std::vector<Action> actions = {}) {
    return DialogButton(std::move(id), LocalizedText(std::string("x")), role, std::move(actions));
}

std::string layoutText(const std::vector<PlacedButton>& placed) {
    std::string out;
    for (const PlacedButton& p : placed) {
        const char* kind = p.kind == ButtonKind::prominent      ? "*"
                           : p.kind == ButtonKind::destructive  ? "!"
                           : p.kind == ButtonKind::cancel       ? "^"
                           : p.kind == ButtonKind::deferralMenu ? "v"
                                                                : "";
        out += (out.empty() ? "" : " ") + p.button.id + kind;
    }
    return out;
}

// Left to right, with the kind after each id: * prominent (Return),
// ! destructive, ^ cancel (Escape), v deferral menu.
TEST(ButtonLayout, OrdersByRoleAndMarksTheFirstPrimary) {
    const Action defer = Action::Deferral{{60, 240}};
    const Action emptyDefer = Action::Deferral{{}};
    using R = DialogButtonRole;
    struct Case {
        const char* name;
        std::vector<DialogButton> buttons;
        const char* expected;
    } cases[] = {
        {"roles sort cancel, destructive, secondary, primary",
         {button("later", R::secondary), button("remove", R::destructive), button("close", R::cancel),
          button("install", R::primary)},
         "close^ remove! later install*"},
        {"two primaries keep their order; only the first is prominent",
         {button("a", R::primary), button("b", R::primary)}, "a* b"},
        {"a deferral on the first primary makes it a menu and nothing answers Return",
         {button("later", R::primary, {defer}), button("now", R::primary)}, "laterv now"},
        {"an empty deferral list still makes a menu", {button("later", R::secondary, {emptyDefer})}, "laterv"},
        {"two cancel buttons both answer Escape", {button("x", R::cancel), button("y", R::cancel)}, "x^ y^"},
        {"no buttons", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layoutText(ButtonLayout::place(c.buttons)), c.expected);
    }
}

TEST(ButtonLayout, ThePrimaryButtonIsTheFirstConfiguredPrimary) {
    using R = DialogButtonRole;
    EXPECT_EQ(ButtonLayout::primaryButtonID({button("c", R::cancel), button("p", R::primary), button("q", R::primary)}),
              std::optional<std::string>("p"));
    EXPECT_EQ(ButtonLayout::primaryButtonID({button("c", R::cancel)}), std::nullopt);
    const PlacedButton menu = ButtonLayout::place({button("later", R::secondary, {Action::Deferral{{60, 1440}}})})[0];
    EXPECT_EQ(menu.deferralOptions, (std::vector<std::int64_t>{60, 1440}));
    EXPECT_FALSE(menu.answersReturn());
}

} // namespace
} // namespace tallowick
