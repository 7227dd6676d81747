#pragma once

// The app's QML types under the import "Tallowick.App", and its views
// compiled into the program.

#include <QString>
#include <QUrl>

namespace tallowick {

struct AppTypes {
    AppTypes() = delete;

    // Idempotent; call on the main thread after ViewToolkit::initialize().
    static void registerTypes();

    // The URL of one of the app's views, e.g. view("StatusWindow").
    static QUrl view(const QString& name);

    // The app's icon in the resources.
    static QString iconPath();

    static constexpr const char* importName = "Tallowick.App";
};

} // namespace tallowick
