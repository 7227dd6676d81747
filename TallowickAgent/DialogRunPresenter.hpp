#pragma once

// Runs on screen through the dialog UI's presenter: one presentation per
// run, so dismissing a run ends that run's windows and no other.
//
// The agent sits in every session all day and shows a dialog rarely, so the
// dialog UI (the presenter with its QML engine, the views and what they
// loaded) is made with the first dialog and released a while after the last
// one has closed; the heap it freed goes back to the system.

#include "TallowickAgent/RunPresenter.hpp"
#include "TallowickUI/Presenter/DialogPresenter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tallowick {

class DialogRunPresenter final : public RunPresenter {
public:
    // Runs a task on the main thread after a delay (the agent's timers;
    // tests move time by hand).
    using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

    // How long the dialog UI stays after the last dialog closed.
    static constexpr std::chrono::milliseconds releaseDelay{60'000};

    explicit DialogRunPresenter(After after);
    ~DialogRunPresenter() override;

    void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                 std::shared_ptr<DialogActionHandler> handler, Done done) override;
    void dismiss(const std::string& runID) override;
    void dismissAll() override;

    // The dialog UI, made when missing.
    DialogPresenter& presenter();
    // Whether the dialog UI exists now (tests).
    bool holdsDialogUI() const { return presenter_ != nullptr; }

private:
    void scheduleRelease();

    After after_;
    std::unique_ptr<DialogPresenter> presenter_;
    // Bumped by every presentation and every scheduled release, so that only
    // the release scheduled last, with nothing shown since, goes ahead.
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The presentation of each run on screen.
    std::multimap<std::string, DialogPresenter::PresentationID> presentations_;
};

} // namespace tallowick
