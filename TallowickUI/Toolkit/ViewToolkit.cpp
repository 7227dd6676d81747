/*
 * Sets up a process for the dialog views. Before the application object, it chooses the platform
 * and the software renderer. After the application object it runs once, pinning the fonts, setting
 * the Fusion style and registering the QML types under importName. It also builds the URLs of the
 * bundled views and gives a window a one-shot activation after its first frame. initialize must
 * come before any engine loads a view, because the views import these types.
 */
#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include "TallowickUI/Model/DialogViewModel.hpp"
#include "TallowickUI/Model/FieldSupport.hpp"
#include "TallowickUI/Media/ImageFileItem.hpp"
#include "TallowickUI/Media/PdfThumbnailItem.hpp"
#include "TallowickUI/Media/VideoMediaBridge.hpp"
#include "TallowickUI/Media/WebMediaBridge.hpp"
#include "TallowickUI/Markdown/MarkdownBridge.hpp"
#include "TallowickUI/Media/SymbolBridge.hpp"
#include "TallowickUI/Media/SymbolTable.hpp"
#include "TallowickUI/Toolkit/AccessibleViews.hpp"
#include "TallowickUI/Toolkit/PinnedFonts.hpp"
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace tallowick {
namespace {

// Absolute paths of the text fonts, pinned together with the symbol font; pinFonts adds only those
// that fontconfig does not already list.
constexpr std::string_view textFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
};

} // namespace

void ViewToolkit::initialize() {
    // A plain static flag: every call after the first returns at once, so fonts are pinned and
    // types registered only once.
    static bool done = false;
    if (done)
        return;
    done = true;

    std::vector<std::string_view> fonts(std::begin(textFonts), std::end(textFonts));
    fonts.push_back(SymbolTable::fontPath);
    pinFonts(fonts);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    qmlRegisterType<ViewEnvironment>(importName, 1, 0, "ViewEnvironment");
    qmlRegisterType<ImageFileItem>(importName, 1, 0, "ImageFile");
    qmlRegisterType<PdfThumbnailItem>(importName, 1, 0, "PdfThumbnail");
    // Each singleton factory returns a new object, which the QML engine that asked for it then
    // owns, so every engine gets its own bridge.
    qmlRegisterSingletonType<WebMediaBridge>(importName, 1, 0, "WebMedia",
                                             [](QQmlEngine*, QJSEngine*) -> QObject* { return new WebMediaBridge; });
    qmlRegisterSingletonType<VideoMediaBridge>(importName, 1, 0, "VideoMedia",
                                               [](QQmlEngine*, QJSEngine*) -> QObject* { return new VideoMediaBridge; });
    // QML can use a DialogViewModel's members but cannot construct one; the string is the error
    // reported when it tries.
    qmlRegisterUncreatableType<DialogViewModel>(importName, 1, 0, "DialogViewModel",
                                                QStringLiteral("A dialog's model comes from its presenter"));
    qmlRegisterSingletonType<MarkdownBridge>(importName, 1, 0, "Markdown",
                                             [](QQmlEngine*, QJSEngine*) -> QObject* { return new MarkdownBridge; });
    qmlRegisterSingletonType<FieldSupport>(importName, 1, 0, "FieldSupport",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new FieldSupport; });
    qmlRegisterSingletonType<SymbolBridge>(importName, 1, 0, "Symbols",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new SymbolBridge; });
    AccessibleViews::initialize(importName);
}

void ViewToolkit::prepareProcess() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

QUrl ViewToolkit::view(const QString& name) {
    // For example, view("MarkdownText") gives qrc:/tallowick/views/MarkdownText.qml.
    return QUrl(QStringLiteral("qrc:/tallowick/views/") + name + QStringLiteral(".qml"));
}

bool ViewToolkit::choosePlatform() {
    // Any value already set is kept and counts as success, even if it names a platform that later
    // fails.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Setting the variable before the application object exists is how this choice reaches Qt;
        // X11 is checked before Wayland.
        qputenv("QT_QPA_PLATFORM", "xcb");
        return true;
    }
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    qputenv("QT_QPA_PLATFORM", "wayland");
    // Qt 6.4's own support of the compositor's text input ends the program
    // (a null seat) on a compositor without a seat, a kiosk or headless
    // one; it is used only when no input method is named, so one that does
    // nothing is named. An input method the session names still applies.
    if (!qEnvironmentVariableIsSet("QT_IM_MODULE"))
        qputenv("QT_IM_MODULE", "none");
    return true;
}

void ViewToolkit::activateWhenDrawn(QQuickWindow& window) {
    // The connection is kept in a shared pointer that the lambda captures, so the handler can
    // disconnect itself after the first frame; the pointer lives as long as the lambda does.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [w = &window, once] {
        QObject::disconnect(*once);
        // A window that is hidden again, or already active, by the first frame is left alone.
        if (w->isVisible() && !w->isActive())
            w->requestActivate();
    });
}

} // namespace tallowick
