/*
 * These are helpers for the banner tests. runQtUntil drives Qt's event loop until a predicate
 * holds or a deadline passes. HandTimedLoop keeps its repeating timers in a list it shares with
 * the handles it returns, so dropping a handle removes its entry, and fireAll ticks only entries
 * still listed. RecordingHandler records each press and completes it at once, or keeps the
 * completion when hold is set. The remaining functions describe a fake notification server as
 * JSON, parse the arguments of its recorded calls and emit its signals.
 */
#include "BannerTestSupport.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <thread>

namespace tallowick::agenttest {

// done is checked before the deadline, so a predicate that already holds returns true even with a
// zero timeout. Each pass handles events for up to 10 ms, flushes posted events, then sleeps 2 ms.
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The weak pointer lets a handle outlive the loop; destroying it then does nothing. Otherwise
// destroying it erases its entry, which stops the timer.
class HandTimedLoop::HandTimer final : public MainLoop::Timer {
public:
    HandTimer(std::weak_ptr<std::vector<std::shared_ptr<Entry>>> timers, std::shared_ptr<Entry> entry)
        : timers_(std::move(timers)), entry_(std::move(entry)) {}
    ~HandTimer() override {
        if (auto timers = timers_.lock())
            std::erase(*timers, entry_);
    }

private:
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> timers_;
    std::shared_ptr<Entry> entry_;
};

std::unique_ptr<MainLoop::Timer> HandTimedLoop::startRepeating(std::chrono::milliseconds interval,
                                                               std::function<void()> tick) {
    // Entries are compared by pointer, so two timers with equal intervals and ticks stay distinct.
    auto entry = std::make_shared<Entry>(Entry{interval, std::move(tick)});
    timers_->push_back(entry);
    return std::make_unique<HandTimer>(timers_, entry);
}

void HandTimedLoop::post(std::function<void()> task) {
    // The task runs only when Qt processes events, as in runQtUntil, and needs a QCoreApplication
    // instance.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

std::vector<std::chrono::milliseconds> HandTimedLoop::running() const {
    std::vector<std::chrono::milliseconds> intervals;
    for (const auto& entry : *timers_)
        intervals.push_back(entry->interval);
    return intervals;
}

void HandTimedLoop::fireAll() {
    // A tick may stop its own or another timer.
    const std::vector<std::shared_ptr<Entry>> snapshot = *timers_;
    for (const auto& entry : snapshot) {
        // A timer stopped by an earlier tick in this pass does not fire.
        if (std::find(timers_->begin(), timers_->end(), entry) != timers_->end())
            entry->tick();
    }
}

void RecordingHandler::perform(const DialogButton& button, const FieldValueMap& fields,
                               std::optional<std::int64_t> deferMinutes, PressCause, Completion done) {
    presses.push_back({button.id, fields, deferMinutes});
    // With hold set, the test completes presses later through held. The press cause is not
    // recorded.
    if (hold)
        held.push_back(std::move(done));
    else
        done(true);
}

std::string fakeNotificationServer(const std::vector<std::string>& capabilities, unsigned firstID) {
    const std::string prefix = "/org/freedesktop/Notifications org.freedesktop.Notifications.";
    // Methods are keyed as "path interface.member". GetCapabilities replies with the whole list as
    // one "as" argument, Notify's reply is firstID, and CloseNotification has an empty entry.
    nlohmann::json description = {
        {"names", {"org.freedesktop.Notifications"}},
        {"methods",
         {{prefix + "GetCapabilities", {{"signature", "as"}, {"reply", nlohmann::json::array({nlohmann::json(capabilities)})}}},
          {prefix + "Notify", {{"signature", "u"}, {"reply", nlohmann::json::array({firstID})}}},
          {prefix + "CloseNotification", nlohmann::json::object()}}}};
    return description.dump();
}

std::vector<nlohmann::json> callArguments(const test::FakeDBusService& fake, const std::string& member) {
    std::vector<nlohmann::json> arguments;
    for (const test::FakeCall& call : fake.calls(member))
        arguments.push_back(nlohmann::json::parse(call.args));
    return arguments;
}

namespace {
const char* const path = "/org/freedesktop/Notifications";
const char* const interface = "org.freedesktop.Notifications";
} // namespace

bool emitActionInvoked(test::FakeDBusService& fake, unsigned id, const std::string& key) {
    // The signal's arguments go as a JSON array in the order of the signature: "us" here is the
    // id, then the action key.
    return fake.emitSignal(path, interface, "ActionInvoked", "us", nlohmann::json{id, key}.dump());
}

bool emitClosed(test::FakeDBusService& fake, unsigned id, unsigned reason) {
    // The id, then the close reason, both unsigned, matching "uu".
    return fake.emitSignal(path, interface, "NotificationClosed", "uu", nlohmann::json{id, reason}.dump());
}

bool emitReplied(test::FakeDBusService& fake, unsigned id, const std::string& text) {
    return fake.emitSignal(path, interface, "NotificationReplied", "us", nlohmann::json{id, text}.dump());
}

} // namespace tallowick::agenttest
