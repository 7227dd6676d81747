/*
 * Checks PresentationPlan, the rules that decide how a dialog is put on screen. They cover the
 * form chosen by the dialog's style, where a login-window notice sits and how its window behaves,
 * and which workspaces a window appears on. They also cover which screen counts as the main one
 * and how window settings follow a dialog's flags.
 */
#include "TallowickUI/Presenter/PresentationPlan.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

TEST(PresentationPlan, TheStyleChoosesTheForm) {
    // Banner dialogs share the window form; fullscreen and loginwindow each get a form of their
    // own.
    EXPECT_EQ(PresentationPlan::form(DialogStyle::window), PresentationForm::window);
    EXPECT_EQ(PresentationPlan::form(DialogStyle::banner), PresentationForm::window);
    EXPECT_EQ(PresentationPlan::form(DialogStyle::fullscreen), PresentationForm::fullscreen);
    EXPECT_EQ(PresentationPlan::form(DialogStyle::loginwindow), PresentationForm::loginWindowNotice);
}

TEST(PresentationPlan, TheNoticeSitsCentredFortyBelowTheTop) {
    // The notice is centred across the area and placed 40 below its top: (1280 - 440) / 2 = 420.
    // In the second case x = 1280 + (1024 - 440) / 2 = 1572 and y = 28 + 40 = 68.
    EXPECT_EQ(PresentationPlan::noticeGeometry(QRect(0, 0, 1280, 800), QSize(440, 90)), QRect(420, 40, 440, 90));
    // A panel at the top moves the available area down.
    EXPECT_EQ(PresentationPlan::noticeGeometry(QRect(1280, 28, 1024, 740), QSize(440, 90)),
              QRect(1280 + 512 - 220, 68, 440, 90));
    // The notice lets input pass through, takes no focus, is not activated and stays on one
    // workspace.
    const WindowSettings notice = PresentationPlan::noticeSettings();
    EXPECT_TRUE(notice.transparentForInput);
    EXPECT_FALSE(notice.acceptsFocus);
    EXPECT_FALSE(notice.activate);
    EXPECT_FALSE(notice.everyWorkspace);
}

// Dialogs and full-screen backdrops are on every workspace, so that
// switching workspace never hides them.
TEST(PresentationPlan, WindowsAndBackdropsAreOnEveryWorkspace) {
    EXPECT_TRUE(PresentationPlan::fullscreenSettings().everyWorkspace);
    EXPECT_TRUE(PresentationPlan::windowSettings(Dialog("d", LocalizedText(std::string("t")))).everyWorkspace);
}

TEST(PresentationPlan, AWindowIsOnTheActiveWorkspaceWhenShownThereOrEverywhere) {
    constexpr std::uint32_t all = PresentationPlan::allWorkspaces;
    // A hidden window is never on the active workspace. A shown window is on it when its workspace
    // is allWorkspaces or equals the current one. A shown window whose own workspace is unknown
    // also counts, even when the current workspace is 0.
    const struct {
        const char* name;
        bool shown;
        std::optional<std::uint32_t> window, current;
        bool expected;
    } cases[] = {
        {"on every workspace", true, all, 2, true},
        {"on the current one", true, 2, 2, true},
        {"on another one", true, 1, 2, false},
        {"hidden", false, all, 2, false},
        {"no workspaces kept", true, std::nullopt, std::nullopt, true},
        {"not placed yet", true, std::nullopt, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PresentationPlan::onActiveWorkspace(c.shown, c.window, c.current), c.expected) << c.name;
}

TEST(PresentationPlan, TheMainScreenIsThePrimaryOrTheFirst) {
    const std::vector<QRect> screens{QRect(0, 0, 800, 600), QRect(800, 0, 1024, 768)};
    // The screen matching the primary's rectangle is chosen. A rectangle that matches no screen
    // falls back to the first, and an empty list gives none.
    EXPECT_EQ(PresentationPlan::mainScreen(screens, QRect(800, 0, 1024, 768)), std::optional<std::size_t>(1));
    EXPECT_EQ(PresentationPlan::mainScreen(screens, QRect()), std::optional<std::size_t>(0));
    EXPECT_EQ(PresentationPlan::mainScreen({}, QRect()), std::nullopt);
}

TEST(PresentationPlan, AWindowFollowsTheDialogsFlags) {
    Dialog dialog("d", DialogStyle::window, Priority::normal, LocalizedText(std::string("t")));
    dialog.alwaysOnTop = false;
    dialog.allowClose = true;
    dialog.movable = false;
    const WindowSettings settings = PresentationPlan::windowSettings(dialog);
    EXPECT_FALSE(settings.staysOnTop);
    EXPECT_TRUE(settings.closable);
    EXPECT_FALSE(settings.movable);
    // A dialog built with its default flags stays on top.
    EXPECT_TRUE(PresentationPlan::windowSettings(Dialog("d", DialogStyle::window, Priority::normal,
                                                        LocalizedText(std::string("t"))))
                    .staysOnTop);
    // (1280 - 560) / 2 = 360 across and (800 - 400) / 2 = 200 down.
    EXPECT_EQ(PresentationPlan::centred(QRect(0, 0, 1280, 800), QSize(560, 400)), QRect(360, 200, 560, 400));
}

} // namespace
} // namespace tallowick
