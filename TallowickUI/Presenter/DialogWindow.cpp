#include "TallowickUI/Presenter/DialogWindow.hpp"

#include <QEvent>

namespace tallowick {

DialogWindow::DialogWindow(QWindow* parent) : QQuickWindow(parent) {
    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        if (!waitingForFrame_)
            return;
        waitingForFrame_ = false;
        emit firstFrameDrawn();
    });
}

void DialogWindow::beginMove() {
    startSystemMove();
}

bool DialogWindow::event(QEvent* event) {
    if (event->type() == QEvent::Close) {
        event->ignore();
        if (onCloseRequested)
            onCloseRequested();
        return true;
    }
    return QQuickWindow::event(event);
}

void DialogWindow::showEvent(QShowEvent* event) {
    waitingForFrame_ = true;
    QQuickWindow::showEvent(event);
}

} // namespace tallowick
