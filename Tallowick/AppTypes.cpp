/*
 * Registers the app's C++ classes with QML under one import name at version 1.0, and builds the
 * resource URLs of the views and the icon. The models can only be handed to QML by the app, never
 * created there, while AppIcon can be created in QML.
 */
#include "Tallowick/AppTypes.hpp"

#include "Tallowick/AboutModel.hpp"
#include "Tallowick/AppIconItem.hpp"
#include "Tallowick/HealthChecksModel.hpp"
#include "Tallowick/StatusModel.hpp"
#include "Tallowick/TallowickApp.hpp"
#include "Tallowick/WorkflowRowsModel.hpp"

#include <QQmlEngine>

// Resources of a static library are registered only when asked for by name,
// and only from the global namespace.
static void initializeAppResources() {
    // The argument is the base name of the resource collection; the macro cannot be used inside a
    // namespace, hence this wrapper.
    Q_INIT_RESOURCE(Tallowick);
}

namespace tallowick {

void AppTypes::registerTypes() {
    // A second call returns at once; the plain flag relies on every call coming from the main
    // thread.
    static bool done = false;
    if (done)
        return;
    done = true;
    initializeAppResources();
    // This reason is the error QML reports when a view tries to create one of these types.
    const QString reason = QStringLiteral("Made by the app");
    qmlRegisterUncreatableType<TallowickApp>(importName, 1, 0, "TallowickApp", reason);
    qmlRegisterUncreatableType<StatusModel>(importName, 1, 0, "StatusModel", reason);
    qmlRegisterUncreatableType<AboutModel>(importName, 1, 0, "AboutModel", reason);
    qmlRegisterUncreatableType<WorkflowRowsModel>(importName, 1, 0, "WorkflowRowsModel", reason);
    qmlRegisterUncreatableType<HealthChecksModel>(importName, 1, 0, "HealthChecksModel", reason);
    qmlRegisterType<AppIconItem>(importName, 1, 0, "AppIcon");
}

QUrl AppTypes::view(const QString& name) {
    // E.g. view("StatusWindow") gives qrc:/tallowick/app/StatusWindow.qml.
    return QUrl(QStringLiteral("qrc:/tallowick/app/") + name + QStringLiteral(".qml"));
}

QString AppTypes::iconPath() {
    return QStringLiteral(":/tallowick/app/com.copperfen.Tallowick.svg");
}

} // namespace tallowick
