#include "TallowickUI/Presenter/DialogPresenter.hpp"

#include "TallowickUI/Presenter/UiLog.hpp"
#include "TallowickUI/Media/StyleImages.hpp"
#include "TallowickUI/Model/DialogViewModel.hpp"
#include "TallowickUI/Presenter/DesktopInput.hpp"
#include "TallowickUI/Presenter/DialogWindow.hpp"
#include "TallowickUI/Presenter/PreferredLanguages.hpp"
#include "TallowickUI/Presenter/PresentationPlan.hpp"
#include "TallowickUI/Presenter/Workspaces.hpp"
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"
#include "TallowickUI/Views/ViewLayout.hpp"

#include <QGuiApplication>
#include <QPainterPath>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegion>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <memory>

namespace tallowick {

// One dialog on screen. Destroyed in reverse order of the members: the
// views first, then their windows, then the model and environment they read.
struct DialogPresenter::Presentation {
    PresentationID id = 0;
    PresentationForm form = PresentationForm::window;
    std::shared_ptr<DialogActionHandler> handler;
    OutcomeHandler done;
    PresentationEnvironment environment;
    std::unique_ptr<ViewEnvironment> env;
    std::unique_ptr<DialogViewModel> model;
    std::vector<std::unique_ptr<DialogWindow>> windows;
    std::vector<std::unique_ptr<QQuickItem>> items;
};

namespace {

Qt::WindowFlags flagsFor(const WindowSettings& settings) {
    Qt::WindowFlags flags = Qt::Window;
    if (settings.frameless)
        flags |= Qt::FramelessWindowHint;
    if (settings.staysOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    if (settings.transparentForInput)
        flags |= Qt::WindowTransparentForInput;
    if (!settings.acceptsFocus)
        flags |= Qt::WindowDoesNotAcceptFocus;
    return flags;
}

QScreen* mainScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    std::vector<QRect> frames;
    for (QScreen* screen : screens)
        frames.push_back(screen->geometry());
    QScreen* primary = QGuiApplication::primaryScreen();
    const auto index = PresentationPlan::mainScreen(frames, primary ? primary->geometry() : QRect());
    return index ? screens[static_cast<qsizetype>(*index)] : nullptr;
}

// The part of the screen that panels leave free, in the coordinates of a
// window that covers the screen.
QRectF freeArea(const QScreen& screen) {
    return QRectF(screen.availableGeometry().translated(-screen.geometry().topLeft()));
}

// Shows the window that takes the dialog's keyboard. While the dialog holds
// its keys (the keyboard not yet quiet since it appeared, KeyHold) the
// window does not take the keyboard: it appears without being activated,
// and what the person types goes on reaching the window they type in. It
// takes the keyboard once its first frame is drawn and the hold is over,
// where the desktop says how long the keyboard was left alone; where it
// does not (a Wayland compositor without an idle interface Tallowick
// speaks) it asks for the person's attention instead, and the person brings
// it forward. Whenever it gets the keyboard while the keyboard may be in use,
// the hold starts again. A window that is never activated is never
// announced to a screen reader.
// Gives the window the keyboard where the desktop says the person's
// keyboard was left alone; asks for their attention where nothing says.
void takeKeyboard(DialogWindow& window) {
    if (!DesktopInput::idleTime()) {
        window.alert(0);
        return;
    }
    // The toolkit's own request would carry the time of the last event its
    // windows saw, which a window manager may take for a program stealing
    // the keyboard.
    DesktopInput::activate(window);
}

void showTakingKeyboardWhenFree(DialogViewModel& model, DialogWindow& window) {
    const bool waits = DialogViewModel::keyHold().count() > 0;
    window.setProperty("_q_showWithoutActivating", waits);
    model.setDesktopIdle([] { return DesktopInput::idleTime(); });
    QObject::connect(&window, &DialogWindow::keyPressed, &model, &DialogViewModel::keyPressed);
    QObject::connect(&window, &QWindow::activeChanged, &model, [m = &model, w = &window] {
        if (w->isActive())
            m->keyboardTaken();
    });
    auto takeIfFree = [m = &model, w = &window, waits] {
        if (m->keysHeld() || !w->drawn() || !w->isVisible() || w->isActive())
            return;
        if (waits)
            takeKeyboard(*w);
        else
            w->requestActivate();
    };
    QObject::connect(&model, &DialogViewModel::keysHeldChanged, &window, takeIfFree);
    QObject::connect(&window, &DialogWindow::firstFrameDrawn, &window, takeIfFree);
    window.show();
    window.raise();
    if (!waits)
        window.requestActivate();
}

// A full-screen dialog is one its person must answer: a window that takes
// the keyboard from it (a new one, or one brought forward) gives it back,
// and the dialog comes forward again, until the dialog ends. Only once the
// dialog has had the keyboard; getting it back holds its keys again while
// the person may be typing into the other window (KeyHold).
//
// The first asking comes once the window manager has done with the other
// window, which it may still be mapping or raising; the window manager may
// refuse it (its window switcher holds the keyboard while the person holds
// Alt), so the dialog asks again, every half second, until it has the
// keyboard or is gone.
void keepKeyboard(DialogWindow& window) {
    auto hadKeyboard = std::make_shared<bool>(false);
    auto asking = new QTimer(&window);
    QObject::connect(asking, &QTimer::timeout, &window, [w = &window, asking] {
        asking->setInterval(std::chrono::milliseconds(500));
        if (w->isActive() || !w->isVisible()) {
            asking->stop();
            return;
        }
        w->raise();
        takeKeyboard(*w);
    });
    QObject::connect(&window, &QWindow::activeChanged, &window, [w = &window, hadKeyboard, asking] {
        if (w->isActive()) {
            *hadKeyboard = true;
            asking->stop();
            return;
        }
        if (!*hadKeyboard || !w->isVisible())
            return;
        asking->start(std::chrono::milliseconds(100));
    });
}

// The desktop's full-screen state, over panels and the top bar, kept above
// other windows and, unless asked otherwise, on every workspace. A window
// merely as large as the screen stays under the panels, and a maximized one
// leaves the layer of windows kept above.
void requestFullScreenStates(QWindow& window, const WindowSettings& settings) {
    if (settings.everyWorkspace)
        Workspaces::requestStates(window, {"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"});
    else
        Workspaces::requestStates(window, {"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE"});
}

std::string frameText(const QRect& frame) {
    return "(" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + ", " + std::to_string(frame.width()) +
           ", " + std::to_string(frame.height()) + ")";
}

} // namespace

// What a presenter destroyed by an outcome handler leaves behind: the views
// of ended presentations, then the engine that built them (members are
// destroyed in reverse order).
struct DialogPresenter::Leftovers {
    std::unique_ptr<QQmlEngine> engine;
    std::vector<std::unique_ptr<Presentation>> ended;
};

DialogPresenter::DialogPresenter(QObject* parent) : QObject(parent) {}

DialogPresenter::~DialogPresenter() {
    dismiss();
    // An outcome handler that destroys the presenter may have been reached
    // from a click in one of the ended views, which is still on the stack:
    // those views, and the engine after them, go once the event loop has
    // come back.
    if (reporting_ > 0 && !ended_.empty() && QCoreApplication::instance()) {
        auto leftovers = std::make_shared<Leftovers>(Leftovers{std::move(engine_), std::move(ended_)});
        QTimer::singleShot(0, QCoreApplication::instance(), [leftovers] {});
        return;
    }
    ended_.clear();
    engine_.reset();
}

QQmlEngine& DialogPresenter::engine() {
    if (!engine_) {
        ViewToolkit::initialize();
        engine_ = std::make_unique<QQmlEngine>();
        useStyleImages(*engine_);
    }
    return *engine_;
}

DialogPresenter::PresentationID DialogPresenter::present(Dialog dialog, Branding branding,
                                                         std::shared_ptr<DialogActionHandler> handler,
                                                         OutcomeHandler done, PresentationEnvironment environment) {
    const PresentationID id = nextID_++;
    auto presentation = std::make_unique<Presentation>();
    Presentation& p = *presentation;
    p.id = id;
    p.form = PresentationPlan::form(dialog.style);
    p.handler = std::move(handler);
    p.done = std::move(done);
    p.environment = environment;

    p.env = std::make_unique<ViewEnvironment>();
    if (environment.appearance)
        p.env->setAppearance(*environment.appearance);
    else
        p.env->followSystemAppearance();
    p.env->setAccentColor(branding.accentColor);
    std::vector<std::string> texts = languages ? *languages : preferredLanguages();
    QStringList languageList;
    for (const std::string& language : texts)
        languageList << QString::fromStdString(language);
    p.env->setLanguages(languageList);

    logUIDebug("Presenting " + dialog.id + " style=" + std::string(rawValue(dialog.style)));
    p.model = std::make_unique<DialogViewModel>(std::move(dialog), std::move(branding), std::move(texts));
    p.model->core().actionHandler = p.handler;
    p.model->core().onFinish = [this, id](const DialogOutcome& outcome) { finished(id, outcome); };
    presentations_.emplace(id, std::move(presentation));

    if (QGuiApplication::screens().isEmpty()) {
        // Nowhere to show it; the caller still gets its one outcome, later,
        // as it would from a window.
        logUIError("No screen to present " + p.model->core().dialog().id + " on; dismissed");
        QTimer::singleShot(0, this, [this, id] {
            if (auto it = presentations_.find(id); it != presentations_.end())
                it->second->model->core().dismiss();
        });
        return id;
    }

    switch (p.form) {
    case PresentationForm::window: showWindow(p); break;
    case PresentationForm::fullscreen: showFullscreen(p); break;
    case PresentationForm::loginWindowNotice: showLoginWindowNotice(p); break;
    }
    return id;
}

namespace {

// Creates a view for a window; the item belongs to the caller.
std::unique_ptr<QQuickItem> createView(QQmlEngine& engine, const QString& view, const QVariantMap& properties,
                                       DialogWindow& window) {
    QQmlComponent component(&engine, ViewToolkit::view(view));
    if (!component.isReady()) {
        logUIError("Cannot build the view " + view.toStdString() + ": " + component.errorString().toStdString());
        return nullptr;
    }
    QObject* object = component.createWithInitialProperties(properties);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        logUIError("Cannot create the view " + view.toStdString() + ": " +
                                      component.errorString().toStdString());
        delete object;
        return nullptr;
    }
    item->setParentItem(window.contentItem());
    ViewLayout::settle(item);
    return std::unique_ptr<QQuickItem>(item);
}

} // namespace

void DialogPresenter::showWindow(Presentation& p) {
    const Dialog& dialog = p.model->core().dialog();
    const WindowSettings settings = PresentationPlan::windowSettings(dialog);
    auto window = std::make_unique<DialogWindow>();
    window->setFlags(flagsFor(settings));
    window->setTitle(p.model->title());
    window->setAccessibleRole(QAccessible::Dialog);
    window->setColor(p.env->windowBackground());
    connect(p.env.get(), &ViewEnvironment::themeChanged, window.get(),
            [w = window.get(), env = p.env.get()] { w->setColor(env->windowBackground()); });

    std::unique_ptr<QQuickItem> item =
        createView(engine(), QStringLiteral("DialogWindowContent"),
                   {{QStringLiteral("env"), QVariant::fromValue(p.env.get())},
                    {QStringLiteral("model"), QVariant::fromValue(p.model.get())},
                    {QStringLiteral("dialogWindow"), QVariant::fromValue(static_cast<QObject*>(window.get()))},
                    {QStringLiteral("closable"), settings.closable},
                    {QStringLiteral("movable"), settings.movable},
                    {QStringLiteral("restrictLinks"), p.environment.restrictLinks}},
                   *window);
    if (!item) {
        p.model->core().dismiss();
        return;
    }
    if (settings.closable) {
        // A close from the window manager counts as the close button.
        window->onCloseRequested = [model = p.model.get()] { model->core().dismiss(); };
    }

    QScreen* screen = mainScreen();
    const QSize size = ViewLayout::implicitSize(*item);
    window->setScreen(screen);
    window->setGeometry(PresentationPlan::centred(screen->availableGeometry(), size));
    item->setSize(size);
    // Validation messages and the like change the height: the window
    // follows, keeping its top edge where it is.
    QQuickItem* view = item.get();
    DialogWindow* w = window.get();
    auto follow = [view, w] {
        const QSize now = ViewLayout::implicitSize(*view);
        view->setSize(now);
        w->resize(now);
    };
    connect(item.get(), &QQuickItem::implicitHeightChanged, w, follow);
    connect(item.get(), &QQuickItem::implicitWidthChanged, w, follow);
    connect(w, &DialogWindow::firstFrameDrawn, this, [this, id = p.id] { emit firstFrameDrawn(id); });

    p.items.push_back(std::move(item));
    p.windows.push_back(std::move(window));
    if (settings.everyWorkspace)
        Workspaces::showOnEvery(*w);
    showTakingKeyboardWhenFree(*p.model, *w);
    if (settings.everyWorkspace)
        Workspaces::requestStates(*w, {"_NET_WM_STATE_STICKY"});
    logUIDebug("Window shown: frame=" + frameText(w->geometry()) + " visible=" + (w->isVisible() ? "true" : "false") +
               " onActiveSpace=" + (Workspaces::isOnActive(*w) ? "true" : "false"));
}

void DialogPresenter::showFullscreen(Presentation& p) {
    const WindowSettings settings = PresentationPlan::fullscreenSettings();
    QScreen* main = mainScreen();
    DialogWindow* dialogWindow = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
        const bool showsDialog = screen == main;
        auto window = std::make_unique<DialogWindow>();
        // The other screens show only the backdrop, which never takes the
        // keyboard from the dialog.
        window->setFlags(flagsFor(settings) | (showsDialog ? Qt::WindowFlags() : Qt::WindowDoesNotAcceptFocus));
        window->setTitle(p.model->title());
        if (showsDialog)
            window->setAccessibleRole(QAccessible::Dialog);
        window->setColor(p.env->thickMaterial());
        window->setScreen(screen);
        window->setGeometry(screen->geometry());
        std::unique_ptr<QQuickItem> item =
            createView(engine(), QStringLiteral("FullscreenBackdrop"),
                       {{QStringLiteral("env"), QVariant::fromValue(p.env.get())},
                        {QStringLiteral("model"), QVariant::fromValue(p.model.get())},
                        {QStringLiteral("showsDialog"), showsDialog},
                        {QStringLiteral("freeArea"), freeArea(*screen)},
                        {QStringLiteral("restrictLinks"), p.environment.restrictLinks}},
                       *window);
        if (!item) {
            p.model->core().dismiss();
            return;
        }
        QQuickItem* view = item.get();
        DialogWindow* w = window.get();
        view->setSize(screen->geometry().size());
        connect(w, &QWindow::widthChanged, view, [view, w] { view->setSize(w->size()); });
        connect(w, &QWindow::heightChanged, view, [view, w] { view->setSize(w->size()); });
        // Panels that come or go move the card.
        connect(screen, &QScreen::availableGeometryChanged, view,
                [view, screen] { view->setProperty("freeArea", freeArea(*screen)); });
        if (showsDialog) {
            connect(w, &DialogWindow::firstFrameDrawn, this, [this, id = p.id] { emit firstFrameDrawn(id); });
            dialogWindow = w;
        }
        p.items.push_back(std::move(item));
        p.windows.push_back(std::move(window));
        if (settings.everyWorkspace)
            Workspaces::showOnEvery(*w);
        // showFullScreen() would also activate a backdrop.
        w->setWindowStates(Qt::WindowFullScreen);
        if (!showsDialog) {
            w->show();
            w->raise();
            requestFullScreenStates(*w, settings);
        }
    }
    // Once every backdrop is up, so that none is mapped after it.
    if (dialogWindow) {
        showTakingKeyboardWhenFree(*p.model, *dialogWindow);
        requestFullScreenStates(*dialogWindow, settings);
        keepKeyboard(*dialogWindow);
    }
}

void DialogPresenter::showLoginWindowNotice(Presentation& p) {
    QScreen* screen = mainScreen();
    const WindowSettings settings = PresentationPlan::noticeSettings();
    auto window = std::make_unique<DialogWindow>();
    window->setFlags(flagsFor(settings));
    window->setTitle(p.model->title());
    // A notice to read, with nothing to act on.
    window->setAccessibleRole(QAccessible::Notification);
    window->setColor(p.env->glass());
    std::unique_ptr<QQuickItem> item =
        createView(engine(), QStringLiteral("LoginWindowNoticeView"),
                   {{QStringLiteral("env"), QVariant::fromValue(p.env.get())},
                    {QStringLiteral("model"), QVariant::fromValue(p.model.get())}},
                   *window);
    if (!item) {
        p.model->core().dismiss();
        return;
    }
    const QSize size = ViewLayout::implicitSize(*item);
    item->setSize(size);
    window->setScreen(screen);
    window->setGeometry(PresentationPlan::noticeGeometry(screen->availableGeometry(), size));
    // Without a compositor a window cannot be translucent: the card's
    // rounded shape is cut out of the window instead.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 18, 18);
    window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    DialogWindow* w = window.get();
    connect(w, &DialogWindow::firstFrameDrawn, this, [this, id = p.id] { emit firstFrameDrawn(id); });
    p.items.push_back(std::move(item));
    p.windows.push_back(std::move(window));
    w->show();
    // A window that takes no focus is never activated, which is what makes
    // a screen reader read a window: the notice says it has appeared.
    QAccessibleEvent shown(w, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
    // The notice view does not start the model; the countdown runs from here.
    p.model->core().start();
}

void DialogPresenter::finished(PresentationID id, const DialogOutcome& outcome) {
    const auto it = presentations_.find(id);
    if (it == presentations_.end())
        return;
    std::unique_ptr<Presentation> ended = std::move(it->second);
    presentations_.erase(it);
    for (const auto& window : ended->windows)
        window->hide();
    ended->model->core().onFinish = nullptr;
    OutcomeHandler done = std::move(ended->done);
    // The views may be in the middle of the click that ended the dialog:
    // they are destroyed once the event loop has come back, by the presenter
    // (so never after its engine).
    ended_.push_back(std::move(ended));
    if (ended_.size() == 1)
        QTimer::singleShot(0, this, [this] { releaseEnded(); });
    if (!done)
        return;
    // `done` may destroy the presenter.
    const QPointer<DialogPresenter> self(this);
    ++reporting_;
    done(outcome);
    if (self)
        --reporting_;
}

void DialogPresenter::releaseEnded() {
    std::vector<std::unique_ptr<Presentation>> ended;
    ended.swap(ended_);
}

void DialogPresenter::dismiss() {
    std::vector<PresentationID> ids;
    for (const auto& [id, presentation] : presentations_)
        ids.push_back(id);
    // An outcome handler may destroy the presenter.
    const QPointer<DialogPresenter> self(this);
    for (PresentationID id : ids) {
        if (!self)
            return;
        dismiss(id);
    }
}

void DialogPresenter::dismiss(PresentationID id) {
    const auto it = presentations_.find(id);
    if (it == presentations_.end())
        return;
    it->second->model->core().finish(DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt});
}

std::vector<QQuickWindow*> DialogPresenter::windows(PresentationID id) const {
    std::vector<QQuickWindow*> out;
    if (const auto it = presentations_.find(id); it != presentations_.end()) {
        for (const auto& window : it->second->windows)
            out.push_back(window.get());
    }
    return out;
}

} // namespace tallowick
