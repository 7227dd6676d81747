#pragma once

// A window of a presentation. It never closes itself: a close asked for by
// the window manager (Alt+F4, a close command) is refused and reported, and
// the presenter alone hides the window once the dialog has finished, so a
// caller can never be left waiting for an outcome.

#include <QAccessible>
#include <QQuickWindow>

#include <functional>

namespace tallowick {

class DialogWindow : public QQuickWindow {
    Q_OBJECT
public:
    explicit DialogWindow(QWindow* parent = nullptr);

    // Called when the window manager asks the window to close.
    std::function<void()> onCloseRequested;

    // Moves the window with the pointer (frameless windows have no title bar).
    Q_INVOKABLE void beginMove();

    // What the window is to a screen reader (the frame role otherwise).
    void setAccessibleRole(QAccessible::Role role);

    // Whether a frame has been drawn since the window was last shown.
    bool drawn() const { return shown_ && !waitingForFrame_; }

signals:
    // The first frame has been drawn since the window was shown.
    void firstFrameDrawn();
    // A key was pressed in the window (before any of its items takes it).
    void keyPressed();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool shown_ = false;
    bool waitingForFrame_ = false;
};

} // namespace tallowick
