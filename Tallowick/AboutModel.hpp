#pragma once

// The state of one showing of the About window: the app's version line, the
// installed components and the credits. Each showing pings the daemon once
// (checkDaemon()); the components are rebuilt when that ping finishes, which
// looks at the installed files again. Lives on the main thread.

#include "Tallowick/AboutComponents.hpp"
#include "TallowickKit/System/InstalledLayout.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>
#include <string>

namespace tallowick {

class DaemonLink;

// The app's own version information; what is missing falls back to this
// build's version and to build "1".
struct AppVersionInfo {
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
};

class AboutModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(QString appBuild READ appBuild CONSTANT)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(QString summary READ summary CONSTANT)
    Q_PROPERTY(QString daemonVersion READ daemonVersion NOTIFY daemonChanged)
    Q_PROPERTY(bool daemonChecked READ daemonChecked NOTIFY daemonChanged)
    Q_PROPERTY(QVariantList components READ components NOTIFY componentsChanged)
    Q_PROPERTY(QVariantList credits READ credits CONSTANT)
    Q_PROPERTY(QString frameworksLine READ frameworksLine CONSTANT)

public:
    AboutModel(DaemonLink& link, InstalledLayout layout, AppVersionInfo info, QObject* parent = nullptr);

    // Pings the daemon once and returns at once; the daemon row follows the
    // answer. Call when the content is shown.
    Q_INVOKABLE void checkDaemon();

    QString appVersion() const;
    QString appBuild() const;
    // "Version 0.1.4 (build 1)".
    QString versionLine() const;
    // The one paragraph under the name.
    QString summary() const;
    QString daemonVersion() const;
    bool daemonChecked() const { return daemonChecked_; }
    // One map per row: "name", "detail", "version", "ok" and "accessibleText"
    // (the row's texts in reading order).
    QVariantList components() const { return components_; }
    // One map per credit: "name", "url", "description", "license",
    // "linkHtml" (the name in bold, linked to the project page) and
    // "restHtml" (an em dash, the description and the licence), both
    // escaped rich text.
    QVariantList credits() const;
    QString frameworksLine() const;

    // The end of the daemon check: the version from a pong, none otherwise.
    void daemonCheckFinished(std::optional<std::string> version);

signals:
    void daemonChanged();
    void componentsChanged();

private:
    void rebuildComponents();

    DaemonLink& link_;
    InstalledLayout layout_;
    AppVersionInfo info_;
    std::optional<std::string> daemonVersion_;
    bool daemonChecked_ = false;
    QVariantList components_;
};

} // namespace tallowick
