/*
 * Keeps a Quick window open against window-manager close requests, handing each to
 * onCloseRequested, reports key presses, and emits firstFrameDrawn once after each show, when the
 * next frame is swapped.
 */
#include "TallowickUI/Presenter/DialogWindow.hpp"

#include "TallowickUI/Toolkit/AccessibleViews.hpp"

#include <QEvent>

namespace tallowick {

DialogWindow::DialogWindow(QWindow* parent) : QQuickWindow(parent) {
    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        // frameSwapped comes with every frame; the flag, set in showEvent, lets only the first one
        // after a show through.
        if (!waitingForFrame_)
            return;
        waitingForFrame_ = false;
        emit firstFrameDrawn();
    });
}

void DialogWindow::beginMove() {
    startSystemMove();
}

void DialogWindow::setAccessibleRole(QAccessible::Role role) {
    setProperty(AccessibleViews::windowRoleProperty, static_cast<int>(role));
}

bool DialogWindow::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress)
        emit keyPressed();
    if (event->type() == QEvent::Close) {
        event->ignore();
        if (onCloseRequested)
            onCloseRequested();
        return true;
    }
    return QQuickWindow::event(event);
}

void DialogWindow::showEvent(QShowEvent* event) {
    shown_ = true;
    waitingForFrame_ = true;
    QQuickWindow::showEvent(event);
}

} // namespace tallowick
