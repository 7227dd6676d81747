#pragma once

// The status app: two windows, each opened at most once and brought forward
// when opened again. "status" (title "Tallowick") opens at launch and shows
// the daemon's version, the health checks and every workflow's state;
// "about" (title "About Tallowick") lists the installed components. The About
// window opens from the status window's About button and, at launch, with the
// argument "--about". Everything here runs on the main thread; the daemon is
// asked through a DaemonLink, so no window ever waits for it.

#include "Tallowick/AboutModel.hpp"
#include "TallowickKit/System/InstalledLayout.hpp"
#include "TallowickUI/Toolkit/Appearance.hpp"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QStringList>

#include <memory>
#include <optional>

class QQuickWindow;

namespace tallowick {

class DaemonLink;
class StatusModel;
class ViewEnvironment;

class TallowickApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The process's arguments, program name first.
        QStringList arguments;
        InstalledLayout layout = InstalledLayout::current();
        AppVersionInfo version;
        // Null: a link to this installation's daemon.
        std::shared_ptr<DaemonLink> link;
        // None: the desktop's appearance, followed while the app runs.
        std::optional<Appearance> appearance;
    };

    // Needs the QGuiApplication; opens nothing yet.
    explicit TallowickApp(Options options, QObject* parent = nullptr);
    ~TallowickApp() override;

    // Opens the status window; its content, once shown, starts a refresh and
    // opens the About window when the arguments hold "--about".
    void start();

    // Opens the window with this identifier ("status" or "about"), or brings
    // it forward when it is open. Other identifiers do nothing.
    Q_INVOKABLE void openWindow(const QString& identifier);

    // Called by the status window's content each time it is shown.
    Q_INVOKABLE void statusContentShown();

    // The open window with this identifier, else null.
    QQuickWindow* window(const QString& identifier) const;
    StatusModel* statusModel() const { return statusModel_; }
    // The model of the About window's current showing, else null.
    AboutModel* aboutModel() const { return aboutModel_; }
    ViewEnvironment* environment() const { return environment_; }
    QQmlEngine& engine() { return engine_; }

    static constexpr const char* statusWindowID = "status";
    static constexpr const char* aboutWindowID = "about";

signals:
    void windowOpened(const QString& identifier);
    void windowClosed(const QString& identifier);

private:
    QQuickWindow* createWindow(const QString& view, const QVariantMap& properties);
    void openStatus();
    void openAbout();

    Options options_;
    std::shared_ptr<DaemonLink> link_;
    QQmlEngine engine_;
    ViewEnvironment* environment_ = nullptr;
    StatusModel* statusModel_ = nullptr;
    QPointer<AboutModel> aboutModel_;
    QPointer<QQuickWindow> statusWindow_;
    QPointer<QQuickWindow> aboutWindow_;
};

} // namespace tallowick
