#include "TallowickKit/IPC/DaemonClient.hpp"

#include "Tallowick/TallowickApp.hpp"

#include "Tallowick/AppTypes.hpp"
#include "Tallowick/DaemonLink.hpp"
#include "Tallowick/StatusModel.hpp"
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"
#include "TallowickUI/Views/ViewLayout.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

namespace tallowick {
namespace {

// Gives the window exactly this size, its limits included. A window
// manager holds a window to the limits it last announced, so they move
// with the size, first the one that would stand in its way.
void setFixedSize(QWindow& window, QSize size) {
    window.setMinimumSize(size.boundedTo(window.minimumSize()));
    window.setMaximumSize(size.expandedTo(window.maximumSize()));
    window.resize(size);
    window.setMinimumSize(size);
    window.setMaximumSize(size);
}

} // namespace

TallowickApp::TallowickApp(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      link_(options_.link ? options_.link : std::make_shared<DaemonLink>()) {
    ViewToolkit::initialize();
    AppTypes::registerTypes();
    environment_ = new ViewEnvironment(this);
    if (options_.appearance)
        environment_->setAppearance(*options_.appearance);
    else
        environment_->followSystemAppearance();
    statusModel_ = new StatusModel(*link_, this);
}

TallowickApp::~TallowickApp() {
    // The windows go before the models they show, and the models before the
    // link whose replies they wait for.
    for (QQuickWindow* window : {aboutWindow_.data(), statusWindow_.data()}) {
        if (window) {
            // A window that goes hides first; that is no closing to report.
            window->disconnect(this);
            delete window;
        }
    }
    delete aboutModel_.data();
    delete statusModel_;
    options_.link.reset();
    link_.reset();
}

void TallowickApp::start() {
    openWindow(QString::fromLatin1(statusWindowID));
}

void TallowickApp::openWindow(const QString& identifier) {
    // A window opened after the desktop's appearance could not be read asks
    // for it again (without waiting).
    if (!options_.appearance)
        environment_->followSystemAppearance();
    if (identifier == QLatin1String(statusWindowID))
        openStatus();
    else if (identifier == QLatin1String(aboutWindowID))
        openAbout();
}

QQuickWindow* TallowickApp::window(const QString& identifier) const {
    if (identifier == QLatin1String(statusWindowID))
        return statusWindow_.data();
    if (identifier == QLatin1String(aboutWindowID))
        return aboutWindow_.data();
    return nullptr;
}

void TallowickApp::statusContentShown() {
    statusModel_->refresh();
    // Only an argument that is exactly "--about" counts; the program name
    // is not an argument.
    if (options_.arguments.indexOf(QStringLiteral("--about"), 1) >= 1)
        openWindow(QString::fromLatin1(aboutWindowID));
}

QQuickWindow* TallowickApp::createWindow(const QString& view, const QVariantMap& properties) {
    QQmlComponent component(&engine_, AppTypes::view(view));
    QObject* object = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        qWarning("Tallowick: %s", qPrintable(component.errorString()));
        delete object;
        return nullptr;
    }
    return window;
}

void TallowickApp::openStatus() {
    if (statusWindow_) {
        // Shown again after it was closed, its content is shown anew.
        const bool shownAgain = !statusWindow_->isVisible();
        statusWindow_->show();
        statusWindow_->raise();
        statusWindow_->requestActivate();
        if (shownAgain)
            statusContentShown();
        return;
    }
    statusWindow_ = createWindow(QStringLiteral("StatusWindow"),
                                 {{"env", QVariant::fromValue(environment_)},
                                  {"model", QVariant::fromValue(statusModel_)},
                                  {"app", QVariant::fromValue(this)}});
    if (!statusWindow_)
        return;
    connect(statusWindow_, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible)
            emit windowClosed(QString::fromLatin1(statusWindowID));
    });
    // Announced to a screen reader as it appears, as a window with the
    // keyboard is.
    ViewToolkit::activateWhenDrawn(*statusWindow_);
    statusWindow_->show();
    statusWindow_->requestActivate();
    emit windowOpened(QString::fromLatin1(statusWindowID));
    statusContentShown();
}

void TallowickApp::openAbout() {
    if (aboutWindow_) {
        aboutWindow_->raise();
        aboutWindow_->requestActivate();
        return;
    }
    // Every showing has content of its own, which asks the daemon afresh.
    auto* model = new AboutModel(*link_, options_.layout, options_.version, this);
    QQuickWindow* window = createWindow(QStringLiteral("AboutWindow"),
                                        {{"env", QVariant::fromValue(environment_)},
                                         {"model", QVariant::fromValue(model)}});
    if (!window) {
        delete model;
        return;
    }
    aboutModel_ = model;
    aboutWindow_ = window;
    // Closed by its button, a key or the window manager: the window and its
    // content go, so the next opening starts afresh.
    connect(window, &QWindow::visibleChanged, this, [this, window, model](bool visible) {
        if (visible)
            return;
        if (aboutWindow_ == window) {
            aboutWindow_ = nullptr;
            aboutModel_ = nullptr;
        }
        window->deleteLater();
        model->deleteLater();
        emit windowClosed(QString::fromLatin1(aboutWindowID));
    });
    // As large as its content once the description has wrapped, and
    // following it should it change (the component rows keep one line each).
    if (auto* content = window->findChild<QQuickItem*>(QStringLiteral("aboutView"))) {
        // Laid out before it is shown: text wraps only once its width is
        // known, and the window must not start at the height of one line.
        ViewLayout::settle(content);
        setFixedSize(*window, ViewLayout::implicitSize(*content));
        auto follow = [window, content] { setFixedSize(*window, ViewLayout::implicitSize(*content)); };
        connect(content, &QQuickItem::implicitHeightChanged, window, follow);
        connect(content, &QQuickItem::implicitWidthChanged, window, follow);
    }
    // Centred on the screen the first time it is shown, at that size;
    // nothing of it is kept for the next launch.
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->setPosition(area.x() + (area.width() - window->width()) / 2,
                            area.y() + (area.height() - window->height()) / 2);
    }
    ViewToolkit::activateWhenDrawn(*window);
    window->show();
    window->requestActivate();
    model->checkDaemon();
    emit windowOpened(QString::fromLatin1(aboutWindowID));
}

} // namespace tallowick
