#pragma once

// Runs on screen through the dialog UI's presenter: one presentation per
// run, so dismissing a run ends that run's windows and no other.

#include "TallowickAgent/RunPresenter.hpp"
#include "TallowickUI/Presenter/DialogPresenter.hpp"

#include <map>
#include <memory>
#include <string>

namespace tallowick {

class DialogRunPresenter final : public RunPresenter {
public:
    DialogRunPresenter();
    ~DialogRunPresenter() override;

    void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                 std::shared_ptr<DialogActionHandler> handler, Done done) override;
    void dismiss(const std::string& runID) override;
    void dismissAll() override;

    DialogPresenter& presenter() { return *presenter_; }

private:
    std::unique_ptr<DialogPresenter> presenter_;
    // The presentation of each run on screen.
    std::multimap<std::string, DialogPresenter::PresentationID> presentations_;
};

} // namespace tallowick
