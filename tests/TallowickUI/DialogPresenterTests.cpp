#include "DialogGallery.hpp"
#include "ViewRendering.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickUI/Model/DialogViewModel.hpp"
#include "TallowickUI/Presenter/DialogPresenter.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace tallowick {
namespace {

using testing::dialogGallery;
using testing::galleryDialog;

// Presentations on the offscreen platform: windows are made, shown and
// hidden as on a display, without one.
struct Outcomes {
    std::vector<DialogOutcome> received;
    DialogPresenter::OutcomeHandler handler() {
        return [this](const DialogOutcome& outcome) { received.push_back(outcome); };
    }
};

PresentationEnvironment lightEnvironment() {
    PresentationEnvironment environment;
    environment.appearance = Appearance{};
    return environment;
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

bool anyVisible(const std::vector<QQuickWindow*>& windows) {
    for (QQuickWindow* window : windows) {
        if (window->isVisible())
            return true;
    }
    return false;
}

TEST(DialogPresenter, DismissEndsThePresentationOnceAsCancelled) {
    testing::ensureGuiApplication();
    DialogPresenter presenter;
    presenter.dismiss();  // idle: nothing happens
    Outcomes outcomes;
    const auto id = presenter.present(galleryDialog("actions"), *dialogGallery().branding, nullptr,
                                      outcomes.handler(), lightEnvironment());
    settle();
    const std::vector<QQuickWindow*> windows = presenter.windows(id);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_EQ(windows[0]->title(), "Install the VPN profile");
    EXPECT_EQ(windows[0]->width(), 420);
    EXPECT_TRUE(windows[0]->flags() & Qt::WindowStaysOnTopHint);
    presenter.dismiss();
    ASSERT_EQ(outcomes.received.size(), 1u);
    EXPECT_EQ(outcomes.received[0], (DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt}));
    EXPECT_FALSE(anyVisible(windows));
    EXPECT_FALSE(presenter.isPresenting());
    presenter.dismiss();
    settle();
    EXPECT_EQ(outcomes.received.size(), 1u);
}

TEST(DialogPresenter, OverlappingPresentationsEachEndWithTheirOwnOutcome) {
    testing::ensureGuiApplication();
    DialogPresenter presenter;
    Outcomes first, second;
    const auto a = presenter.present(galleryDialog("actions"), *dialogGallery().branding, nullptr, first.handler(),
                                     lightEnvironment());
    const auto b = presenter.present(galleryDialog("final"), *dialogGallery().branding, nullptr, second.handler(),
                                     lightEnvironment());
    settle();
    const auto windowsA = presenter.windows(a);
    const auto windowsB = presenter.windows(b);
    // A full-screen presentation has a window on every screen.
    EXPECT_EQ(windowsB.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
    presenter.dismiss(b);
    EXPECT_EQ(second.received.size(), 1u);
    EXPECT_TRUE(first.received.empty());
    EXPECT_FALSE(anyVisible(windowsB));
    EXPECT_TRUE(anyVisible(windowsA));
    presenter.dismiss();
    EXPECT_EQ(first.received.size(), 1u);
    EXPECT_EQ(second.received.size(), 1u);
    EXPECT_FALSE(anyVisible(windowsA));
}

// A handler that only answers when told to, like an agent running actions.
class SlowHandler final : public DialogActionHandler {
public:
    void perform(const DialogButton&, const FieldValueMap&, std::optional<std::int64_t>, PressCause,
                 Completion done) override {
        pending = std::move(done);
    }
    Completion pending;
};

TEST(DialogPresenter, APressEndsWithTheHandlersAnswerAndALateAnswerAfterDismissIsIgnored) {
    testing::ensureGuiApplication();
    DialogPresenter presenter;
    Outcomes outcomes;
    auto handler = std::make_shared<SlowHandler>();
    std::weak_ptr<SlowHandler> weak = handler;
    presenter.present(galleryDialog("order"), *dialogGallery().branding, handler, outcomes.handler(),
                      lightEnvironment());
    handler.reset();
    // The presenter keeps the handler for the whole presentation.
    EXPECT_FALSE(weak.expired());
    settle();
    presenter.dismiss();
    ASSERT_EQ(outcomes.received.size(), 1u);
    EXPECT_EQ(outcomes.received[0].outcome, RunOutcome::cancelled);
    settle();
    EXPECT_TRUE(weak.expired());
}

TEST(DialogPresenter, TheDoneHandlerMayDestroyThePresenter) {
    testing::ensureGuiApplication();
    auto presenter = std::make_unique<DialogPresenter>();
    int calls = 0;
    presenter->present(galleryDialog("plain"), *dialogGallery().branding, nullptr,
                       [&](const DialogOutcome&) {
                           ++calls;
                           presenter.reset();
                       },
                       lightEnvironment());
    settle();
    presenter->dismiss();
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(presenter, nullptr);
}

TEST(DialogPresenter, DestroyingThePresenterEndsWhatIsOnScreen) {
    testing::ensureGuiApplication();
    Outcomes outcomes;
    {
        DialogPresenter presenter;
        presenter.present(galleryDialog("notice"), *dialogGallery().branding, nullptr, outcomes.handler(),
                          lightEnvironment());
        settle();
    }
    settle();
    ASSERT_EQ(outcomes.received.size(), 1u);
    EXPECT_EQ(outcomes.received[0].outcome, RunOutcome::cancelled);
}

// The view a window of a presentation shows.
QQuickItem* viewOf(QQuickWindow& window) {
    const QList<QQuickItem*> items = window.contentItem()->childItems();
    return items.isEmpty() ? nullptr : items.front();
}

// Records, in order, which of the objects was destroyed.
struct Destructions {
    std::vector<std::string> order;
    void watch(QObject* object, const std::string& name) {
        QObject::connect(object, &QObject::destroyed, [this, name] { order.push_back(name); });
    }
};

// The views of presentations that ended wait for the event loop before they
// are destroyed (a click in them may have ended the dialog); destroying the
// presenter destroys them then and there, and the engine that built them
// only after them.
TEST(DialogPresenter, DestroyingThePresenterDestroysEndedViewsBeforeTheirEngine) {
    testing::ensureGuiApplication();
    Outcomes outcomes;
    Destructions destructions;
    auto presenter = std::make_unique<DialogPresenter>();
    const auto ended = presenter->present(galleryDialog("plain"), *dialogGallery().branding, nullptr,
                                          outcomes.handler(), lightEnvironment());
    const auto shown = presenter->present(galleryDialog("plain"), *dialogGallery().branding, nullptr,
                                          outcomes.handler(), lightEnvironment());
    settle();
    ASSERT_EQ(presenter->windows(ended).size(), 1u);
    ASSERT_EQ(presenter->windows(shown).size(), 1u);
    QQuickItem* endedView = viewOf(*presenter->windows(ended).front());
    QQuickItem* shownView = viewOf(*presenter->windows(shown).front());
    ASSERT_TRUE(endedView && shownView);
    ASSERT_TRUE(qmlEngine(endedView));
    destructions.watch(endedView, "view");
    destructions.watch(shownView, "view");
    destructions.watch(qmlEngine(endedView), "engine");

    presenter->dismiss(ended);
    EXPECT_TRUE(destructions.order.empty()) << "the ended view is gone before the event loop came back";
    presenter.reset();
    EXPECT_EQ(destructions.order, (std::vector<std::string>{"view", "view", "engine"}));
    EXPECT_EQ(outcomes.received.size(), 2u);
    settle();
    EXPECT_EQ(destructions.order.size(), 3u);
}

// An outcome handler may destroy the presenter while a view of the dialog
// that ended is still at work (the click that ended it): that view lives
// until the event loop comes back, and the engine still goes after it.
TEST(DialogPresenter, APresenterDestroyedByItsOutcomeHandlerLetsItsViewsGoFirst) {
    testing::ensureGuiApplication();
    Destructions destructions;
    auto presenter = std::make_unique<DialogPresenter>();
    int calls = 0;
    const auto id = presenter->present(galleryDialog("plain"), *dialogGallery().branding, nullptr,
                                       [&](const DialogOutcome&) {
                                           ++calls;
                                           presenter.reset();
                                       },
                                       lightEnvironment());
    settle();
    ASSERT_EQ(presenter->windows(id).size(), 1u);
    QQuickItem* view = viewOf(*presenter->windows(id).front());
    ASSERT_TRUE(view && qmlEngine(view));
    destructions.watch(view, "view");
    destructions.watch(qmlEngine(view), "engine");

    presenter->dismiss();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(presenter, nullptr);
    EXPECT_TRUE(destructions.order.empty()) << "destroyed while the handler ran";
    settle();
    EXPECT_EQ(destructions.order, (std::vector<std::string>{"view", "engine"}));
}

using testing::waitFor;

// Presses keys in the window as the keyboard does, shortcuts included: a
// letter, "space" or "Return".
void press(QWindow* window, const QString& keys) {
    for (const QString& name : keys.split(QLatin1Char(' '))) {
        if (name == QLatin1String("space"))
            QTest::keyClick(window, Qt::Key_Space);
        else if (name == QLatin1String("Return"))
            QTest::keyClick(window, Qt::Key_Return);
        else
            QTest::keyClick(window, static_cast<Qt::Key>(Qt::Key_A + (name.at(0).toUpper().unicode() - 'A')));
    }
}

// Whether the dialog in the window has taken the keyboard: it is the
// focus window, and the keys that answer it are no longer held, as they
// are until the keyboard has been left alone for a moment after it
// appeared (the offscreen platform makes every window shown the focus
// window at once).
bool hasKeyboard(QQuickWindow* window) {
    if (QGuiApplication::focusWindow() != window || !window->activeFocusItem())
        return false;
    for (QQuickItem* item : window->contentItem()->childItems()) {
        if (const auto* model = qvariant_cast<DialogViewModel*>(item->property("model")))
            return !model->keysHeld();
    }
    return false;
}

// A form takes what the user types at once in its first field, whatever
// kind of field that is; Return then presses the primary button, except in
// a field that takes Return itself.
TEST(DialogPresenter, TheFirstFieldHasTheKeyboardWhenTheDialogOpens) {
    testing::ensureGuiApplication();
    const auto form = [](const char* fields) {
        return ConfigLoader::decodeDialogJSON(std::string(R"({"ID": "f", "Title": "Form", "Fields": )") + fields +
                                              R"(, "Buttons": [{"ID": "ok", "Label": "Send", "Role": "primary"},
                                                              {"ID": "no", "Label": "Cancel", "Role": "cancel"}]})");
    };
    struct Case {
        const char* name;
        Dialog dialog;
        const char* keys;
        std::optional<DialogOutcome> outcome;  // none: still open
    } cases[] = {
        {"text field", galleryDialog("actions"), "l a t e Return",
         DialogOutcome{RunOutcome::button, std::string("install"), {{"note", "late"}}, std::nullopt}},
        {"checkbox", form(R"([{"ID": "agree", "Type": "checkbox", "Label": "I agree"},
                              {"ID": "name", "Label": "Name"}])"),
         "space Return", DialogOutcome{RunOutcome::button, std::string("ok"), {{"agree", "true"}}, std::nullopt}},
        {"text area", form(R"([{"ID": "notes", "Type": "textarea", "Label": "Notes"}])"), "h i Return",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogPresenter presenter;
        Outcomes outcomes;
        const auto id = presenter.present(c.dialog, *dialogGallery().branding, nullptr, outcomes.handler(),
                                          lightEnvironment());
        const std::vector<QQuickWindow*> windows = presenter.windows(id);
        ASSERT_EQ(windows.size(), 1u);
        QQuickWindow* window = windows[0];
        ASSERT_TRUE(waitFor([&] { return hasKeyboard(window); }));
        press(window, QString::fromLatin1(c.keys));
        settle();
        if (c.outcome) {
            ASSERT_EQ(outcomes.received.size(), 1u);
            EXPECT_EQ(outcomes.received[0], *c.outcome);
        } else {
            EXPECT_TRUE(outcomes.received.empty());
            QQuickItem* focused = window->activeFocusItem();
            ASSERT_TRUE(focused);
            EXPECT_EQ(focused->property("text").toString(), "hi\n");
            presenter.dismiss();
        }
    }
}

// The message's text may be clicked (to select a line of it, or by
// chance) without taking the keyboard: Return and Escape still answer the
// dialog, as they did before the click.
TEST(DialogPresenter, AClickOnTheMessageLeavesReturnAndEscapeToTheDialog) {
    testing::ensureGuiApplication();
    const Dialog dialog = ConfigLoader::decodeDialogJSON(
        R"({"ID": "m", "Title": "Update", "Message": "The update takes **ten** minutes.",
            "Buttons": [{"ID": "ok", "Label": "Restart", "Role": "primary"},
                        {"ID": "no", "Label": "Not now", "Role": "cancel"}]})");
    for (const auto& [key, button] : {std::pair{Qt::Key_Return, "ok"}, std::pair{Qt::Key_Escape, "no"}}) {
        SCOPED_TRACE(button);
        DialogPresenter presenter;
        Outcomes outcomes;
        const auto id = presenter.present(dialog, *dialogGallery().branding, nullptr, outcomes.handler(),
                                          lightEnvironment());
        const std::vector<QQuickWindow*> windows = presenter.windows(id);
        ASSERT_EQ(windows.size(), 1u);
        QQuickWindow* window = windows[0];
        ASSERT_TRUE(waitFor([&] { return hasKeyboard(window); }));
        QQuickItem* message = nullptr;
        std::vector<QQuickItem*> items{window->contentItem()};
        while (!items.empty() && !message) {
            QQuickItem* item = items.back();
            items.pop_back();
            if (item->inherits("QQuickTextEdit") && item->property("text").toString().contains(QLatin1String("ten")))
                message = item;
            for (QQuickItem* child : item->childItems())
                items.push_back(child);
        }
        ASSERT_TRUE(message) << "no text of the message";
        const QPointF middle = message->mapToScene(QPointF(message->width() / 4, message->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, middle.toPoint());
        settle();
        QTest::keyClick(window, key);
        settle();
        ASSERT_EQ(outcomes.received.size(), 1u) << "the key did nothing after the click";
        EXPECT_EQ(outcomes.received[0].buttonID, std::optional<std::string>(button));
    }
}

} // namespace
} // namespace tallowick
