/*
 * Hands requests out to work slots fairly between users. enqueue adds a request to its user's line
 * and offers the user a turn in turns_. startNext takes turns in order while slots are free,
 * starts the front request of each eligible user, and gives it a Slot and a timer. The Slot's
 * park() and destruction, and the timer firing after workSlotSeconds, all go through changeHold.
 * changeHold moves the counts between running and background, offers the user another turn and
 * starts more. A user's entry in users_ is erased once nothing of it is queued, running, in
 * background or in turns_.
 */
#include "tallowickd/RequestScheduler.hpp"

#include <algorithm>

namespace tallowick {

std::shared_ptr<RequestScheduler> RequestScheduler::create(asio::any_io_executor executor, const Clock& clock,
                                                           Limits limits)
{
    return std::shared_ptr<RequestScheduler>(new RequestScheduler(std::move(executor), clock, limits));
}

RequestScheduler::Slot::~Slot()
{
    if (const auto scheduler = scheduler_.lock())
        scheduler->changeHold(serial_, Hold::done);
}

void RequestScheduler::Slot::park()
{
    if (const auto scheduler = scheduler_.lock())
        scheduler->changeHold(serial_, Hold::parked);
}

bool RequestScheduler::eligible(const User& user) const
{
    // A user with a running request gets no turn, so at most one request per user holds a slot.
    // With backgroundPerUser 2 and two requests in background, the next request waits until one of
    // them ends or parks.
    return !user.queue.empty() && user.running == 0 && user.background < limits_.backgroundPerUser;
}

void RequestScheduler::offerTurn(std::uint64_t key)
{
    User& user = users_.at(key);
    // inTurn keeps a user in turns_ at most once, however many of its requests are queued.
    if (!user.inTurn && eligible(user)) {
        user.inTurn = true;
        turns_.push_back(key);
    }
}

void RequestScheduler::enqueue(std::uint64_t key, std::uint64_t connection, Start start)
{
    users_[key].queue.push_back(Entry{connection, std::move(start)});
    ++queued_;
    offerTurn(key);
    startNext();
}

void RequestScheduler::cancel(std::uint64_t connection)
{
    std::deque<Entry> dropped;
    for (auto it = users_.begin(); it != users_.end();) {
        User& user = it->second;
        for (auto entry = user.queue.begin(); entry != user.queue.end();) {
            if (entry->connection == connection) {
                dropped.push_back(std::move(*entry));
                entry = user.queue.erase(entry);
                --queued_;
                ++cancelled_;
            } else {
                ++entry;
            }
        }
        // A user still in turns_ is kept, because startNext looks it up with at() and would throw
        // if it were gone.
        if (user.queue.empty() && user.running == 0 && user.background == 0 && !user.inTurn)
            it = users_.erase(it);
        else
            ++it;
    }
    // What the dropped requests hold (replies, charges) goes back here,
    // outside the loop.
    dropped.clear();
}

void RequestScheduler::startNext()
{
    // A request that starts may end at once and come back here.
    if (starting_)
        return;
    starting_ = true;
    // With workSlots 2, user A holding three requests and B one, turns_ is A, B: both start, and
    // A's second request gets a turn only when its first ends, parks or goes to background.
    while (running_ < limits_.workSlots && !turns_.empty()) {
        const std::uint64_t key = turns_.front();
        turns_.pop_front();
        User& user = users_.at(key);
        // Cleared before the check, so that a later offerTurn can put the user back at the end of
        // turns_.
        user.inTurn = false;
        if (!eligible(user)) {
            // A user that is not eligible but still has work stays in the table without a turn;
            // changeHold offers it one when its running or background count drops.
            if (user.queue.empty() && user.running == 0 && user.background == 0)
                users_.erase(key);
            continue;
        }
        Entry entry = std::move(user.queue.front());
        user.queue.pop_front();
        --queued_;
        ++user.running;
        ++running_;
        ++started_;
        const std::uint64_t serial = nextSerial_++;
        Running& held = holds_[serial];
        held.key = key;
        // The timer holds only a weak pointer, so if it fires after the scheduler is gone it does
        // nothing.
        held.timer = clock_.startTimer(executor_, limits_.workSlotSeconds,
                                       [weak = weak_from_this(), serial] {
                                           if (const auto self = weak.lock())
                                               self->changeHold(serial, Hold::background);
                                       });
        auto slot = std::shared_ptr<Slot>(new Slot(weak_from_this(), key, serial));
        // start may drop the slot at once: changeHold then runs, and its startNext returns at once
        // because starting_ is set, and this loop carries on. user is not used after this call,
        // since changeHold may erase it.
        entry.start(std::move(slot));
    }
    starting_ = false;
}

void RequestScheduler::changeHold(std::uint64_t serial, Hold hold)
{
    const auto found = holds_.find(serial);
    if (found == holds_.end())
        return;
    Running& held = found->second;
    // A repeated change is ignored, and a parked request whose timer still fires does not count as
    // background. A done request's serial is no longer in holds_, so any change after it returns
    // at the find above.
    if (held.hold == hold || (held.hold == Hold::parked && hold == Hold::background))
        return;
    // A parked request's user may have left the table meanwhile.
    User& user = users_[held.key];
    const Hold was = held.hold;
    if (was == Hold::running) {
        --user.running;
        --running_;
        // Dropping the timer stops a parked or finished request from being sent to background
        // later.
        held.timer.reset();
    } else if (was == Hold::background) {
        --user.background;
    }
    if (hold == Hold::background)
        ++user.background;
    held.hold = hold;
    // The key is copied first, because erasing the hold below leaves held dangling.
    const std::uint64_t key = held.key;
    if (hold == Hold::done)
        holds_.erase(found);
    offerTurn(key);
    if (user.queue.empty() && user.running == 0 && user.background == 0 && !user.inTurn)
        users_.erase(key);
    startNext();
}

} // namespace tallowick
