#pragma once

// Web pages in dialogs, as the QML views see them: whether a web view may be
// made in this process, and the one place where a page's navigation is
// decided and, for a link that leads away, handed to the desktop.
//
// A web view needs the web engine set up before the application object
// (enable()), and is never made in a process running as root: the browser
// engine would have to run without its sandbox.

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickUI/Media/WebNavigationPolicy.hpp"

#include <QObject>
#include <QString>

#include <functional>

namespace tallowick {

class WebMediaBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available CONSTANT)

public:
    explicit WebMediaBridge(QObject* parent = nullptr);

    // Sets the web engine up; call before the application object exists.
    // Does nothing for a process running as root.
    static void enable();
    static bool available();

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
