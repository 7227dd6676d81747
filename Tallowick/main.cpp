/*
 * Starts the status app. It prepares the process before any QGuiApplication exists, names the
 * application and its desktop file from Identity, and turns on screen-reader following. Then it
 * builds one TallowickApp from the process arguments and version, opens its first window and runs
 * the event loop until the application quits.
 */
#include "Tallowick/AppTypes.hpp"
#include "Tallowick/TallowickApp.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickUI/Toolkit/DesktopAccessibility.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <QGuiApplication>
#include <QIcon>

int main(int argc, char* argv[]) {
    // Runs before the QGuiApplication is constructed.
    tallowick::ViewToolkit::prepareProcess();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tallowick"));
    QGuiApplication::setApplicationVersion(QString::fromUtf8(tallowick::Identity::version.data(),
                                                             static_cast<qsizetype>(tallowick::Identity::version.size())));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(tallowick::Identity::appBundleID.data(),
                                                          static_cast<qsizetype>(tallowick::Identity::appBundleID.size())));

    // A screen reader started later finds the windows too.
    tallowick::DesktopAccessibility::follow();

    tallowick::TallowickApp::Options options;
    options.arguments = QGuiApplication::arguments();
    // The version read back here is the one just set from Identity::version.
    options.version.shortVersion = QGuiApplication::applicationVersion().toStdString();
    tallowick::TallowickApp tallowick(std::move(options));
    // Set after TallowickApp's constructor has registered the app types and before start() opens
    // the first window.
    QGuiApplication::setWindowIcon(QIcon(tallowick::AppTypes::iconPath()));
    tallowick.start();
    return QGuiApplication::exec();
}
