#pragma once

// How the agent puts a run's dialog on screen: one presentation per run,
// each ending with exactly one outcome. Dismissing names the run it ends, so
// a late dismissal for one run never takes down another run's dialog.

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickUI/Model/DialogModel.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tallowick {

class RunPresenter {
public:
    using Done = std::function<void(const DialogOutcome&)>;

    virtual ~RunPresenter() = default;

    // Shows the run's dialog; `done` runs once on the main thread when it
    // ends, after its windows are gone. The handler performs the buttons'
    // actions and is kept until then.
    virtual void present(const std::string& runID, Dialog dialog, Branding branding,
                         std::shared_ptr<DialogActionHandler> handler, Done done) = 0;

    // Ends that run's presentation as cancelled; nothing when it is not on
    // screen.
    virtual void dismiss(const std::string& runID) = 0;

    // Ends every presentation as cancelled.
    virtual void dismissAll() = 0;
};

} // namespace tallowick
