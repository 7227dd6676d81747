#pragma once

// The entry of the dialog UI. A host makes one presenter and hands it a
// dialog, its branding and the handler that performs button actions; the
// presenter builds the model, puts the dialog on screen in the form its style
// asks for (a normal window; full screen with a backdrop on every screen and
// the card on the main one; or a login-window notice that takes no input),
// takes its windows down when the model finishes, and reports exactly one
// DialogOutcome.
//
//     auto presenter = std::make_unique<DialogPresenter>();
//     presenter->present(dialog, branding, handler,
//                        [](const DialogOutcome& outcome) { ... });
//     ...
//     presenter->dismiss();  // ends whatever is on screen as cancelled
//
// Presentations may overlap: each has its own model and windows and ends
// with its own outcome. On the UI thread only.

#include "TallowickUI/Model/DialogModel.hpp"
#include "TallowickUI/Toolkit/Appearance.hpp"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QQmlEngine;
class QQuickWindow;

namespace tallowick {

// What a presentation's views read besides the dialog.
struct PresentationEnvironment {
    // The appearance to use; none follows the desktop (light/dark, motion).
    std::optional<Appearance> appearance;
    // Links in text from a sender that is not trusted open only web and
    // mail addresses.
    bool restrictLinks = false;
};

class DialogPresenter : public QObject {
    Q_OBJECT
public:
    using PresentationID = std::uint64_t;
    using OutcomeHandler = std::function<void(const DialogOutcome&)>;

    explicit DialogPresenter(QObject* parent = nullptr);
    // Ends every presentation still on screen as cancelled, then destroys
    // the views of ended presentations and, last, the engine that built
    // them.
    ~DialogPresenter() override;

    // When set, the texts of every later presentation are resolved for
    // these languages instead of the user's.
    std::optional<std::vector<std::string>> languages;

    // Shows the dialog and returns at once. `done` is called exactly once,
    // on the UI thread, after the presentation's windows are hidden; it may
    // destroy the presenter. The handler is kept until the outcome.
    PresentationID present(Dialog dialog, Branding branding, std::shared_ptr<DialogActionHandler> handler,
                           OutcomeHandler done, PresentationEnvironment environment = {});

    // Ends every presentation on screen with the outcome cancelled;
    // nothing when none is.
    void dismiss();
    // Ends one presentation as cancelled; nothing when it has ended.
    void dismiss(PresentationID id);

    bool isPresenting() const { return !presentations_.empty(); }

    // The windows of a presentation that is still on screen (tests,
    // benchmarks).
    std::vector<QQuickWindow*> windows(PresentationID id) const;

signals:
    // A presentation's first window drew its first frame.
    void firstFrameDrawn(tallowick::DialogPresenter::PresentationID id);

private:
    struct Presentation;
    struct Leftovers;

    void showWindow(Presentation& presentation);
    void showFullscreen(Presentation& presentation);
    void showLoginWindowNotice(Presentation& presentation);
    void finished(PresentationID id, const DialogOutcome& outcome);
    void releaseEnded();
    QQmlEngine& engine();

    // Declared first, so destroyed after every view it built.
    std::unique_ptr<QQmlEngine> engine_;
    std::map<PresentationID, std::unique_ptr<Presentation>> presentations_;
    // Presentations that have ended, whose views wait for the event loop to
    // come back before they are destroyed (they may be in the middle of the
    // click that ended the dialog).
    std::vector<std::unique_ptr<Presentation>> ended_;
    // Outcome handlers running now; one of them may destroy the presenter.
    int reporting_ = 0;
    PresentationID nextID_ = 1;
};

} // namespace tallowick
