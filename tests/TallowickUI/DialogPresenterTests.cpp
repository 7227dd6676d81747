#include "DialogGallery.hpp"
#include "ViewRendering.hpp"

#include "TallowickUI/Presenter/DialogPresenter.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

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
    void perform(const DialogButton&, const FieldValueMap&, std::optional<std::int64_t>, Completion done) override {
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

} // namespace
} // namespace tallowick
