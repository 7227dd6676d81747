/*
 * Pure mappings from a dialog's style and options to window settings and geometry, so that the
 * presenter's choices are decided without a display.
 */
#include "TallowickUI/Presenter/PresentationPlan.hpp"

namespace tallowick {

PresentationForm PresentationPlan::form(DialogStyle style) {
    switch (style) {
    case DialogStyle::fullscreen: return PresentationForm::fullscreen;
    case DialogStyle::loginwindow: return PresentationForm::loginWindowNotice;
    // Every other style, banner and window included, gets an ordinary window.
    default: return PresentationForm::window;
    }
}

WindowSettings PresentationPlan::windowSettings(const Dialog& dialog) {
    WindowSettings settings;
    settings.staysOnTop = dialog.alwaysOnTop;
    settings.closable = dialog.allowClose;
    settings.movable = dialog.movable;
    return settings;
}

WindowSettings PresentationPlan::fullscreenSettings() {
    WindowSettings settings;
    settings.staysOnTop = true;
    return settings;
}

WindowSettings PresentationPlan::noticeSettings() {
    WindowSettings settings;
    settings.staysOnTop = true;
    settings.transparentForInput = true;
    settings.acceptsFocus = false;
    settings.activate = false;
    // It appears where the login window is, which has no workspaces of its own.
    settings.everyWorkspace = false;
    return settings;
}

std::optional<std::size_t> PresentationPlan::mainScreen(const std::vector<QRect>& screens, const QRect& primary) {
    if (screens.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        if (screens[i] == primary)
            return i;
    }
    // A primary screen that is not in the list falls back to the first one.
    return 0;
}

QRect PresentationPlan::centred(const QRect& available, QSize size) {
    const int x = available.x() + (available.width() - size.width()) / 2;
    const int y = available.y() + (available.height() - size.height()) / 2;
    // Only the top is kept inside the area: a 1200-high window in a 1080-high area at y 0 gets y
    // (1080-1200)/2 = -60, raised to 0; a 400-wide window in a 1920-wide area gets x 760.
    return QRect(x, std::max(available.y(), y), size.width(), size.height());
}

QRect PresentationPlan::noticeGeometry(const QRect& available, QSize size) {
    const int x = available.x() + available.width() / 2 - size.width() / 2;
    return QRect(x, available.y() + noticeTopOffset, size.width(), size.height());
}

bool PresentationPlan::onActiveWorkspace(bool shown, std::optional<std::uint32_t> windowWorkspace,
                                         std::optional<std::uint32_t> currentWorkspace) {
    if (!shown)
        return false;
    // A workspace unknown on either side counts as in view, so a window is never reported hidden
    // for lack of information.
    if (!windowWorkspace || !currentWorkspace)
        return true;
    // allWorkspaces matches whatever desktop is current.
    return *windowWorkspace == allWorkspaces || *windowWorkspace == *currentWorkspace;
}

} // namespace tallowick
