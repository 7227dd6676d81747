#include "TallowickUI/Media/WebMediaBridge.hpp"

#include <QDesktopServices>
#include <QUrl>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace tallowick {
namespace {

// The library behind the QtWebEngine QML module, and its public set-up
// function QtWebEngineQuick::initialize().
constexpr const char* engineLibrary = "libQt6WebEngineQuick.so.6";
constexpr const char* initializeSymbol = "_ZN16QtWebEngineQuick10initializeEv";

std::optional<bool> engineReady;

// The engine asks to be set up before the application object and says so
// when it is set up later, which works in Qt 6.4: the notes are dropped.
QtMessageHandler previousHandler = nullptr;

void dropLateSetUpNotes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    for (std::string_view note : {"Qt WebEngine seems to be initialized from a plugin",
                                  "QtWebEngineQuick::initialize() called with QCoreApplication object already",
                                  "Attribute Qt::AA_ShareOpenGLContexts must be set before"}) {
        if (message.startsWith(QLatin1String(note.data(), static_cast<qsizetype>(note.size()))))
            return;
    }
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

bool loadEngine() {
    previousHandler = qInstallMessageHandler(dropLateSetUpNotes);
    bool loaded = false;
    // Stays loaded for the life of the process, as the QML module would.
    if (void* library = ::dlopen(engineLibrary, RTLD_NOW | RTLD_GLOBAL)) {
        if (auto initialize = reinterpret_cast<void (*)()>(::dlsym(library, initializeSymbol))) {
            // The engine needs a shared OpenGL context, even where it
            // composes pages in software; this makes it.
            initialize();
            loaded = true;
        }
    }
    qInstallMessageHandler(previousHandler);
    return loaded;
}

} // namespace

WebMediaBridge::WebMediaBridge(QObject* parent) : QObject(parent) {}

bool WebMediaBridge::prepare() {
    if (::geteuid() == 0)
        return false;
    if (!engineReady)
        engineReady = loadEngine();
    return *engineReady;
}

bool WebMediaBridge::prepared() {
    return engineReady.value_or(false);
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
