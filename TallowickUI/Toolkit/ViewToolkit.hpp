#pragma once

// Start-up of the dialog views in a process: the QML types under the import
// "Tallowick.UI", the pinned fonts (text and symbols), the non-native
// control style, and the QML files compiled into the library.

#include <QString>
#include <QUrl>

namespace tallowick {

class ViewToolkit {
public:
    // Idempotent; call on the main thread after the QGuiApplication exists
    // and before the first QML engine loads a view.
    static void initialize();

    // The URL of one of the library's views, e.g. view("MarkdownText").
    static QUrl view(const QString& name);

    static constexpr const char* importName = "Tallowick.UI";
};

} // namespace tallowick
