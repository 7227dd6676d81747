#pragma once

// Start-up of the dialog views in a process: the QML types under the import
// "Tallowick.UI", the pinned fonts (text and symbols), the non-native
// control style, and the QML files compiled into the library.

#include <QString>
#include <QUrl>

class QQuickWindow;

namespace tallowick {

class ViewToolkit {
public:
    // Call before the application object: windows are drawn by the
    // software renderer. Dialogs and the status window are flat views; a
    // graphics driver (without a GPU, a software OpenGL that compiles its
    // shaders) would add some 90 MB to every process that has shown a window,
    // kept after the window is gone, and time to its first window.
    static void prepareProcess();

    // Chooses Qt's platform for windows, unless QT_QPA_PLATFORM names one:
    // X11 wherever there is an X display (Xwayland included), since
    // positions, keep-above and full screen over the panels need it; else
    // Qt's native Wayland platform where there is only a Wayland display.
    // False when there is neither. Before the application object.
    static bool choosePlatform();

    // Idempotent; call on the main thread after the QGuiApplication exists
    // and before the first QML engine loads a view.
    static void initialize();

    // The URL of one of the library's views, e.g. view("MarkdownText").
    static QUrl view(const QString& name);

    // Gives the window the keyboard once its first frame is drawn, if it
    // has not got it by then: an activation asked for before the window
    // was mapped can be lost (on X11 without a window manager the server
    // may drop it, and a window mapped later may have taken the focus), and
    // a window that is never activated is never announced to a screen
    // reader. Call before showing it.
    static void activateWhenDrawn(QQuickWindow& window);

    static constexpr const char* importName = "Tallowick.UI";
};

} // namespace tallowick
