#include "TallowickUI/Media/WebMediaBridge.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <unistd.h>

namespace tallowick {
namespace {

bool enabled = false;

} // namespace

WebMediaBridge::WebMediaBridge(QObject* parent) : QObject(parent) {}

void WebMediaBridge::enable() {
    if (enabled || ::geteuid() == 0)
        return;
    QtWebEngineQuick::initialize();
    enabled = true;
}

bool WebMediaBridge::available() {
    return enabled && ::geteuid() != 0;
}

QString WebMediaBridge::displayHost(const QString& url) {
    const QUrl parsed(url);
    return parsed.host().isEmpty() ? url : parsed.host();
}

std::function<void(const QString&)>& WebMediaBridge::externalOpener() {
    static std::function<void(const QString&)> opener = [](const QString& url) {
        QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
    };
    return opener;
}

QString WebMediaBridge::navigate(const QString& url, const QString& cause, const Branding& branding) {
    const WebNavigationCause kind = cause == QLatin1String("link")        ? WebNavigationCause::linkActivated
                                    : cause == QLatin1String("newWindow") ? WebNavigationCause::newWindow
                                                                          : WebNavigationCause::other;
    std::optional<std::string> text;
    if (!url.isEmpty())
        text = url.toStdString();
    const WebNavigationDecision decision = WebNavigationPolicy::decide(text, kind, branding);
    if (decision == WebNavigationDecision::openExternally) {
        externalOpener()(url);
    }
    const std::string_view name = WebNavigationPolicy::name(decision);
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

} // namespace tallowick
