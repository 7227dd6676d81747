#include "TallowickUI/Model/QtMainLoop.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace tallowick {
namespace {

// Usually destroyed from its own tick (the dialog finishes on a time-out),
// so the QTimer stops at once but is deleted only when control is back in
// the event loop.
class QtTimer final : public MainLoop::Timer {
public:
    QtTimer(std::chrono::milliseconds interval, std::function<void()> tick) : timer_(new QTimer) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(interval);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(tick));
        timer_->start();
    }
    ~QtTimer() override {
        timer_->stop();
        timer_->disconnect();
        timer_->deleteLater();
    }
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

private:
    QTimer* timer_;
};

} // namespace

std::unique_ptr<MainLoop::Timer> QtMainLoop::startRepeating(std::chrono::milliseconds interval,
                                                            std::function<void()> tick) {
    return std::make_unique<QtTimer>(interval, std::move(tick));
}

void QtMainLoop::post(std::function<void()> task) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

} // namespace tallowick
