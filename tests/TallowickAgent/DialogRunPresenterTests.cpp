#include "DesktopTestSupport.hpp"

#include "TallowickAgent/DialogRunPresenter.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace tallowick {
namespace {

Dialog plainDialog(const std::string& id) {
    return Dialog(id, DialogStyle::window, Priority::normal, LocalizedText(std::string("Hello")));
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The agent's timers, moved by hand.
struct Timers {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
    DialogRunPresenter::After after() {
        return [this](std::chrono::milliseconds delay, std::function<void()> task) {
            pending.emplace_back(delay, std::move(task));
        };
    }
};

// The agent at rest holds no dialog UI: it is made with the first dialog and
// released a minute after the last one closed, unless another came since.
TEST(DialogRunPresenter, HoldsTheDialogUIOnlyFromTheFirstDialogToAMinuteAfterTheLast) {
    agenttest::ensureApplication();
    Timers timers;
    DialogRunPresenter presenter(timers.after());
    int outcomes = 0;
    auto counted = [&outcomes](const DialogOutcome&) { ++outcomes; };
    EXPECT_FALSE(presenter.holdsDialogUI());

    presenter.present("run-1", RunSource::workflow, plainDialog("a"), Branding{}, nullptr, counted);
    presenter.present("run-2", RunSource::oneOff, plainDialog("b"), Branding{}, nullptr, counted);
    EXPECT_TRUE(presenter.holdsDialogUI());
    settle();
    presenter.dismiss("run-1");
    EXPECT_TRUE(timers.pending.empty()) << "a dialog is still open";
    presenter.dismiss("run-2");
    ASSERT_EQ(timers.pending.size(), 1u);
    EXPECT_EQ(timers.pending[0].first, std::chrono::minutes(1));

    // A dialog within the minute keeps the UI; the earlier release passes.
    presenter.present("run-3", RunSource::workflow, plainDialog("c"), Branding{}, nullptr, counted);
    settle();
    timers.pending[0].second();
    EXPECT_TRUE(presenter.holdsDialogUI());
    presenter.dismiss("run-3");
    ASSERT_EQ(timers.pending.size(), 2u);
    settle();
    timers.pending[1].second();
    EXPECT_FALSE(presenter.holdsDialogUI());

    // The next dialog makes it again.
    presenter.present("run-4", RunSource::workflow, plainDialog("d"), Branding{}, nullptr, counted);
    EXPECT_TRUE(presenter.holdsDialogUI());
    settle();
    presenter.dismissAll();
    EXPECT_EQ(outcomes, 4);
    settle();
}

// The agent going away with dialogs on screen: the dialog UI goes first,
// while the run presenter is still whole, and each run gets its one outcome
// (cancelled) on the way; nothing touches what was destroyed already (the
// sanitizers watch). One dialog has just ended, its views still waiting for
// the event loop; another is on screen.
TEST(DialogRunPresenter, DestroyedWhileADialogIsOnScreenEndsItAsCancelled) {
    agenttest::ensureApplication();
    Timers timers;
    std::vector<std::pair<std::string, RunOutcome>> outcomes;
    auto recorded = [&outcomes](const std::string& runID) {
        return [&outcomes, runID](const DialogOutcome& outcome) { outcomes.emplace_back(runID, outcome.outcome); };
    };
    auto presenter = std::make_unique<DialogRunPresenter>(timers.after());
    presenter->present("run-1", RunSource::workflow, plainDialog("a"), Branding{}, nullptr, recorded("run-1"));
    presenter->present("run-2", RunSource::workflow, plainDialog("b"), Branding{}, nullptr, recorded("run-2"));
    presenter->present("run-2", RunSource::oneOff, plainDialog("c"), Branding{}, nullptr, recorded("run-2"));
    settle();
    presenter->dismiss("run-1");
    ASSERT_EQ(outcomes.size(), 1u);
    presenter.reset();
    EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, RunOutcome>>{{"run-1", RunOutcome::cancelled},
                                                                          {"run-2", RunOutcome::cancelled},
                                                                          {"run-2", RunOutcome::cancelled}}));
    // Nothing is left to release later, and nothing runs later.
    EXPECT_TRUE(timers.pending.empty());
    settle();
    EXPECT_EQ(outcomes.size(), 3u);
}

// The outcome of one run may end the agent, and with it the run presenter,
// while another run's dialog is on screen: that dialog ends as cancelled
// too, and the dismissal that started it all stops there.
TEST(DialogRunPresenter, AnOutcomeMayDestroyThePresenterWhileAnotherDialogIsOnScreen) {
    agenttest::ensureApplication();
    Timers timers;
    std::vector<std::pair<std::string, RunOutcome>> outcomes;
    auto presenter = std::make_unique<DialogRunPresenter>(timers.after());
    presenter->present("run-1", RunSource::workflow, plainDialog("a"), Branding{}, nullptr,
                       [&](const DialogOutcome& outcome) {
                           outcomes.emplace_back("run-1", outcome.outcome);
                           presenter.reset();
                       });
    presenter->present("run-2", RunSource::workflow, plainDialog("b"), Branding{}, nullptr,
                       [&](const DialogOutcome& outcome) { outcomes.emplace_back("run-2", outcome.outcome); });
    settle();
    presenter->dismiss("run-1");
    EXPECT_EQ(presenter, nullptr);
    EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, RunOutcome>>{{"run-1", RunOutcome::cancelled},
                                                                          {"run-2", RunOutcome::cancelled}}));
    EXPECT_TRUE(timers.pending.empty());
    // What the dialog UI left for the event loop goes now.
    settle();
    EXPECT_EQ(outcomes.size(), 2u);
}

} // namespace
} // namespace tallowick
