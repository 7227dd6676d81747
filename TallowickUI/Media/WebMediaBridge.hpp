#pragma once

// Web pages in dialogs, as the QML views see them: whether a web view may be
// made in this process, and the one place where a page's navigation is
// decided and, for a link that leads away, handed to the desktop.
//
// The web engine is large (its libraries alone add about a fifth to a Qt
// program's start), so it is set up only when a dialog shows a page:
// prepare() loads it before the page's view is built. A web view is never
// made in a process running as root: the browser engine would have to run
// without its sandbox.

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickUI/Media/WebNavigationPolicy.hpp"

#include <QObject>
#include <QString>

#include <functional>

namespace tallowick {

class WebMediaBridge : public QObject {
    Q_OBJECT

public:
    explicit WebMediaBridge(QObject* parent = nullptr);

    // Sets the web engine up, once per process, before the first web view
    // is built; false where no web view may be made (root, or the engine
    // cannot be loaded). On the UI thread, after the application object.
    Q_INVOKABLE static bool prepare();
    // Whether prepare() has loaded the engine in this process.
    static bool prepared();

    // The host of an address, for a placeholder.
    Q_INVOKABLE static QString displayHost(const QString& url);

    // Decides one navigation: "allow", "cancel" or "openExternally"; in the
    // last case the address has been handed to the desktop already. `cause`
    // is "link", "newWindow" or anything else.
    static QString navigate(const QString& url, const QString& cause, const Branding& branding);

    // Where addresses handed to the desktop go; tests record them instead.
    static std::function<void(const QString&)>& externalOpener();
};

} // namespace tallowick
