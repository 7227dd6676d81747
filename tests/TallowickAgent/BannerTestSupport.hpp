#pragma once

// Pieces the banner tests share: a recording notification server on a
// private bus (the python fake), a main loop on Qt's event loop whose
// time-outs the test fires by hand, and a button handler that records.

#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"

#include "TallowickUI/Model/DialogModel.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowick::agenttest {

// Runs Qt's events (D-Bus signals and replies, posted tasks) until `done`
// holds; false when `timeout` passes first.
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Posts to Qt's event loop; repeating timers do not run by themselves but
// when the test fires them.
class HandTimedLoop final : public MainLoop {
public:
    std::unique_ptr<Timer> startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;
    void post(std::function<void()> task) override;

    // The intervals of the running timers.
    std::vector<std::chrono::milliseconds> running() const;
    // Ticks every running timer once.
    void fireAll();

private:
    struct Entry {
        std::chrono::milliseconds interval;
        std::function<void()> tick;
    };
    class HandTimer;
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> timers_ =
        std::make_shared<std::vector<std::shared_ptr<Entry>>>();
};

// A handler that records presses and answers them at once, or when the test
// says so.
class RecordingHandler final : public DialogActionHandler {
public:
    struct Press {
        std::string buttonID;
        FieldValueMap fields;
        std::optional<std::int64_t> deferMinutes;
    };
    void perform(const DialogButton& button, const FieldValueMap& fields, std::optional<std::int64_t> deferMinutes,
                 PressCause cause, Completion done) override;

    bool hold = false;
    std::vector<Press> presses;
    std::vector<Completion> held;
};

// A notification server stand-in: owns org.freedesktop.Notifications,
// offers the given capabilities, numbers notifications from `firstID` and
// records every call.
std::string fakeNotificationServer(const std::vector<std::string>& capabilities, unsigned firstID = 7);

// The arguments of the calls of `member` the fake received, parsed.
std::vector<nlohmann::json> callArguments(const test::FakeDBusService& fake, const std::string& member);

// Sends the server's signals.
bool emitActionInvoked(test::FakeDBusService& fake, unsigned id, const std::string& key);
bool emitClosed(test::FakeDBusService& fake, unsigned id, unsigned reason);
bool emitReplied(test::FakeDBusService& fake, unsigned id, const std::string& text);

} // namespace tallowick::agenttest
