#pragma once

// How a dialog is put on screen, decided without a display: which of the
// three forms its style asks for, the window settings of each, where the
// card of a full-screen presentation goes, and where a login-window notice
// sits. The presenter carries the plan out with Qt windows.

#include "TallowickKit/Model/Dialog.hpp"

#include <QRect>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tallowick {

enum class PresentationForm { window, fullscreen, loginWindowNotice };

struct WindowSettings {
    bool frameless = true;
    bool staysOnTop = false;
    bool transparentForInput = false;
    bool acceptsFocus = true;
    bool closable = false;  // a close button that ends the dialog as dismissed
    bool movable = false;   // dragged by its background
    bool activate = true;   // the window becomes the active one
    bool everyWorkspace = true;  // shown on every workspace of the desktop

    bool operator==(const WindowSettings&) const = default;
};

class PresentationPlan {
public:
    // banner and window dialogs are shown in a normal window.
    static PresentationForm form(DialogStyle style);

    static WindowSettings windowSettings(const Dialog& dialog);
    static WindowSettings fullscreenSettings();
    static WindowSettings noticeSettings();

    // The screen that shows the card (and takes the keyboard): the primary
    // screen when it is among them, else the first. None without screens.
    static std::optional<std::size_t> mainScreen(const std::vector<QRect>& screens, const QRect& primary);

    // A normal window of this size centred in the available area.
    static QRect centred(const QRect& available, QSize size);

    // The notice: centred horizontally, its top 40 below the top of the
    // available area.
    static QRect noticeGeometry(const QRect& available, QSize size);

    static constexpr int noticeTopOffset = 40;

    // The workspace number that stands for every workspace.
    static constexpr std::uint32_t allWorkspaces = 0xFFFFFFFF;

    // Whether a window is on the workspace in view: it is shown, and it is
    // on every workspace or on the current one, or the window manager keeps
    // no workspaces at all (none current) or has not placed it on one yet.
    static bool onActiveWorkspace(bool shown, std::optional<std::uint32_t> windowWorkspace,
                                  std::optional<std::uint32_t> currentWorkspace);
};

} // namespace tallowick
