#pragma once

// Start-up of the dialog views in a process: the QML types under the import
// "Tallowick.UI", the pinned fonts (text and symbols), the non-native
// control style, and the QML files compiled into the library.

#include <QString>
#include <QUrl>

namespace tallowick {

class ViewToolkit {
public:
    // Call before the application object: windows are drawn by the
    // software renderer. Dialogs and the status window are flat views; a
    // graphics driver (without a GPU, a software OpenGL that compiles its
    // shaders) would add some 90 MB to every process that has shown a window,
    // kept after the window is gone, and time to its first window.
    static void prepareProcess();

    // Idempotent; call on the main thread after the QGuiApplication exists
    // and before the first QML engine loads a view.
    static void initialize();

    // The URL of one of the library's views, e.g. view("MarkdownText").
    static QUrl view(const QString& name);

    static constexpr const char* importName = "Tallowick.UI";
};

} // namespace tallowick
