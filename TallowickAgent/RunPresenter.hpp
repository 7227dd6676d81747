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

// Where a run's dialog comes from: the configuration, or a one-off dialog of
// whoever ran the command-line tool (its links open only web and mail).
enum class RunSource { workflow, oneOff };

class RunPresenter {
public:
    using Done = std::function<void(const DialogOutcome&)>;

    virtual ~RunPresenter() = default;

    // Shows the run's dialog; `done` runs once on the main thread when it
    // ends, after its windows are gone. The handler performs the buttons'
    // actions and is kept until then.
    virtual void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                         std::shared_ptr<DialogActionHandler> handler, Done done) = 0;

    // Ends that run's presentation as cancelled; nothing when it is not on
    // screen.
    virtual void dismiss(const std::string& runID) = 0;

    // Ends every presentation as cancelled.
    virtual void dismissAll() = 0;
};

} // namespace tallowick
