#include "TallowickAgent/DialogRunPresenter.hpp"

#include <algorithm>
#include <vector>

namespace tallowick {

DialogRunPresenter::DialogRunPresenter() : presenter_(std::make_unique<DialogPresenter>()) {}

DialogRunPresenter::~DialogRunPresenter() = default;

void DialogRunPresenter::present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                                 std::shared_ptr<DialogActionHandler> handler, Done done) {
    PresentationEnvironment environment;
    environment.restrictLinks = source == RunSource::oneOff;
    auto id = std::make_shared<DialogPresenter::PresentationID>(0);
    auto ended = std::make_shared<bool>(false);
    *id = presenter_->present(
        std::move(dialog), std::move(branding), std::move(handler),
        [this, runID, id, ended, done = std::move(done)](const DialogOutcome& outcome) {
            *ended = true;
            auto [first, last] = presentations_.equal_range(runID);
            for (auto it = first; it != last; ++it) {
                if (it->second == *id) {
                    presentations_.erase(it);
                    break;
                }
            }
            done(outcome);
        },
        environment);
    // An outcome can come inside present() (nothing to show on): then there
    // is nothing left to dismiss.
    if (!*ended)
        presentations_.emplace(runID, *id);
}

void DialogRunPresenter::dismiss(const std::string& runID) {
    std::vector<DialogPresenter::PresentationID> ids;
    auto [first, last] = presentations_.equal_range(runID);
    for (auto it = first; it != last; ++it)
        ids.push_back(it->second);
    for (DialogPresenter::PresentationID id : ids)
        presenter_->dismiss(id);
}

void DialogRunPresenter::dismissAll() { presenter_->dismiss(); }

} // namespace tallowick
