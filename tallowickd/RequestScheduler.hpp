#pragma once

// Hands out the daemon's work to the requests of users other than root,
// fairly. Root's requests never come here: they start as they arrive.
//
// Each user's requests wait in a line of their own, in order, and the
// users take turns: at most `workSlots` requests run at once, at most one
// of them per user, and the next to start is the first request of the user
// that has waited longest for a turn. So a user with a thousand requests
// waiting delays another's first request by at most one request's work.
//
// A running request holds its slot until its reply is made, or until it
// parks (it waits on something that costs nothing meanwhile: a person's
// answer, a build shared with others), or until workSlotSeconds pass (it
// waits on a script or an agent): then it goes on without its slot, and
// counts against its user's background requests, of which a user may have
// backgroundPerUser before its next request waits.
//
//     scheduler->enqueue(uid, connectionSerial, [](std::shared_ptr<RequestScheduler::Slot> slot) {
//         ... slot->park(); ... // its end (destruction) frees the slot
//     });
//     scheduler->cancel(connectionSerial);  // the peer has gone
//
// Used on one thread (the engine's).

#include "TallowickKit/Model/Clock.hpp"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace tallowick {

class RequestScheduler : public std::enable_shared_from_this<RequestScheduler> {
public:
    struct Limits {
        std::size_t workSlots = 2;
        double workSlotSeconds = 5;
        std::size_t backgroundPerUser = 2;
    };

    static std::shared_ptr<RequestScheduler> create(asio::any_io_executor executor, const Clock& clock, Limits limits);

    // A running request's hold on its slot.
    class Slot {
    public:
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        // The request waits on something that costs nothing meanwhile: its
        // slot goes to the next, and it does not count as background.
        void park();

    private:
        friend class RequestScheduler;
        Slot(std::weak_ptr<RequestScheduler> scheduler, std::uint64_t key, std::uint64_t serial)
            : scheduler_(std::move(scheduler)), key_(key), serial_(serial) {}

        std::weak_ptr<RequestScheduler> scheduler_;
        std::uint64_t key_ = 0;
        std::uint64_t serial_ = 0;
    };
    using Start = std::function<void(std::shared_ptr<Slot>)>;

    // Queues a request of the user `key` that came on connection
    // `connection`; `start` runs when its turn comes.
    void enqueue(std::uint64_t key, std::uint64_t connection, Start start);
    // Drops the queued requests of a connection (what `start` holds goes
    // with them); requests already started go on.
    void cancel(std::uint64_t connection);

    // For the log and tests.
    std::size_t queued() const { return queued_; }
    std::size_t running() const { return running_; }
    std::uint64_t started() const { return started_; }
    std::uint64_t cancelled() const { return cancelled_; }

private:
    RequestScheduler(asio::any_io_executor executor, const Clock& clock, Limits limits)
        : executor_(std::move(executor)), clock_(clock), limits_(limits) {}

    enum class Hold { running, background, parked, done };

    struct Entry {
        std::uint64_t connection = 0;
        Start start;
    };
    struct User {
        std::deque<Entry> queue;
        std::size_t running = 0;
        std::size_t background = 0;
        bool inTurn = false;  // in turns_
    };
    struct Running {
        std::uint64_t key = 0;
        Hold hold = Hold::running;
        std::unique_ptr<ClockTimer> timer;
    };

    bool eligible(const User& user) const;
    void offerTurn(std::uint64_t key);
    void startNext();
    void changeHold(std::uint64_t serial, Hold hold);

    const asio::any_io_executor executor_;
    const Clock& clock_;
    const Limits limits_;
    std::map<std::uint64_t, User> users_;
    // Users with a request waiting that may start, longest waiting first.
    std::deque<std::uint64_t> turns_;
    std::map<std::uint64_t, Running> holds_;
    std::uint64_t nextSerial_ = 1;
    std::size_t running_ = 0;
    std::size_t queued_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t cancelled_ = 0;
    bool starting_ = false;
};

} // namespace tallowick
