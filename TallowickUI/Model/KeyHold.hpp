#pragma once

// Keeps the keys a person did not mean for a dialog from answering it. A
// dialog appears while its person may be typing elsewhere; until the
// keyboard has been quiet for a moment since it appeared, the keys that
// would answer it (Space, Return, Escape) answer nothing, and the presenter
// does not give it the keyboard, so that on a desktop that allows it what
// is typed goes on reaching the window it was meant for.
//
// Quiet is judged at every quarter of the moment: by the keys that reached
// the dialog's own windows (keyPressed) and, where the desktop tells,
// by how long nothing at all was touched on it (DesktopInput::idleTime).
//
// The keys that reach the dialog once it has the keyboard must themselves
// follow a quiet moment. When the dialog gets the keyboard (keyboardTaken)
// and the desktop does not say that nothing was touched for the moment
// before, the person may be typing on into it, meaning another window: the
// hold starts again, and ends once the keys reaching the dialog have been
// quiet for the moment. Where the desktop says it was quiet, the next key
// follows that quiet and answers.
//
//     KeyHold hold(loop, std::chrono::seconds(1), [] { return DesktopInput::idleTime(); },
//                  [] { /* held() changed: give the dialog the keyboard, or not */ });
//     hold.start();            // the dialog is on screen
//     hold.keyPressed();       // a key came to it: the moment starts again
//     hold.keyboardTaken();    // it has the keyboard now

#include "TallowickUI/Model/MainLoop.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tallowick {

class KeyHold {
public:
    // How long nothing was touched on the desktop; none where it does not
    // tell.
    using DesktopIdle = std::function<std::optional<std::chrono::milliseconds>()>;

    // `quiet`: the moment the keyboard must be left alone (0: no hold at
    // all). `changed` is called, from the loop, whenever held() changes
    // after start(): as a hold ends, and as it starts again.
    KeyHold(std::shared_ptr<MainLoop> loop, std::chrono::milliseconds quiet, DesktopIdle desktopIdle,
            std::function<void()> changed);

    // The dialog is on screen: held from now on (unless the moment is 0).
    // Later calls change nothing.
    void start();
    // A key reached the dialog's windows while held.
    void keyPressed();
    // One of the dialog's windows got the keyboard. Held again unless the
    // desktop says nothing was touched for the moment (nothing changes while
    // held, before start(), or with a moment of 0).
    void keyboardTaken();

    bool held() const { return held_; }
    std::chrono::milliseconds quiet() const { return quiet_; }

private:
    void hold();
    void check();

    std::shared_ptr<MainLoop> loop_;
    std::chrono::milliseconds quiet_;
    std::chrono::milliseconds step_;
    DesktopIdle desktopIdle_;
    std::function<void()> changed_;
    bool started_ = false;
    bool held_ = false;
    // Steps since the hold began or a key reached the dialog.
    int quietSteps_ = 0;
    std::unique_ptr<MainLoop::Timer> timer_;
    // Which hold the timer ticks for: each begins with a timer of its own.
    int generation_ = 0;
    // Gone with the hold: what the loop runs later finds it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tallowick
