#include "TallowickAgent/DialogRunPresenter.hpp"

#include <malloc.h>

#include <algorithm>
#include <vector>

namespace tallowick {

DialogRunPresenter::DialogRunPresenter(After after) : after_(std::move(after)) {}

DialogRunPresenter::~DialogRunPresenter() {
    *alive_ = false;
    // Released here, while every member is still whole: its destructor
    // ends what is on screen, and the outcomes come back through the
    // callbacks below, which find this object going and touch none of it.
    presenter_.reset();
}

DialogPresenter& DialogRunPresenter::presenter() {
    if (!presenter_)
        presenter_ = std::make_unique<DialogPresenter>();
    return *presenter_;
}

void DialogRunPresenter::scheduleRelease() {
    const std::uint64_t scheduled = ++generation_;
    after_(releaseDelay, [this, alive = alive_, scheduled] {
        if (!*alive || scheduled != generation_ || !presentations_.empty() || !presenter_)
            return;
        if (presenter_->isPresenting())
            return;
        presenter_.reset();
        // What the views freed is returned to the system, not kept for a
        // dialog that may come hours later.
        ::malloc_trim(0);
    });
}

void DialogRunPresenter::present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                                 std::shared_ptr<DialogActionHandler> handler, Done done) {
    PresentationEnvironment environment;
    environment.restrictLinks = source == RunSource::oneOff;
    auto id = std::make_shared<DialogPresenter::PresentationID>(0);
    auto ended = std::make_shared<bool>(false);
    ++generation_;
    *id = presenter().present(
        std::move(dialog), std::move(branding), std::move(handler),
        [this, runID, id, ended, alive = alive_, done = std::move(done)](const DialogOutcome& outcome) {
            *ended = true;
            // The run presenter is going: the run still gets its outcome,
            // but the map of presentations is not for touching any more.
            if (!*alive) {
                done(outcome);
                return;
            }
            auto [first, last] = presentations_.equal_range(runID);
            for (auto it = first; it != last; ++it) {
                if (it->second == *id) {
                    presentations_.erase(it);
                    break;
                }
            }
            // `done` may end the agent, and with it this presenter.
            const bool noneLeft = presentations_.empty();
            done(outcome);
            if (*alive && noneLeft)
                scheduleRelease();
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
    // An outcome may end the agent, and with it this presenter.
    const std::shared_ptr<bool> alive = alive_;
    for (DialogPresenter::PresentationID id : ids) {
        if (!*alive)
            return;
        presenter_->dismiss(id);
    }
}

void DialogRunPresenter::dismissAll() {
    if (presenter_)
        presenter_->dismiss();
}

} // namespace tallowick
