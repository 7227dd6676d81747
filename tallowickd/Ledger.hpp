#pragma once

// What the users of the machine hold of the daemon: their connections'
// places and the memory charged for their frames and requests, per user
// and per pool (PeerLimits says which pools there are and their bounds).
// Everything is charged before it is spent, and given back when the
// handle that holds it is destroyed, so no path can forget to.
//
//     auto admission = ledger->admit(uid, Ledger::Pool::sessionless, now, evict);
//     if (!admission.place) { refuse, saying admission.refusal; }
//     auto waiter = ledger->waiter([connection] { connection->resume(); });
//     std::optional<Ledger::Charge> charge = ledger->charge(admission.place->account(), bytes, waiter);
//     if (!charge) { stop reading: the waiter is woken once charges come back; }
//
// A charge that cannot be had now is no error: its asker waits, in order.
// Waiters on a pool are served first come, first served, so a flood of
// small asks cannot starve a larger one; a user over its own share waits
// apart, and holds up nobody else. A user in a session has bytes reserved
// that it never waits for: only what it holds beyond them counts against
// its pool.
//
// Places. A user in a session keeps reservedPerSessionUser places that no
// other user can take; its others come from the places shared by users in
// a session. Users without a session share one pool of places: when it is
// full, the one holding the most (at least two more than the newcomer)
// gives up its longest-held connection (told through `evict`), else the
// newcomer is refused. Agents have places of their own.
//
// The log. Lines a user can cause are permitted once per topic while the
// user has a place, and all lines of a pool at a bounded rate.
//
// Safe to use from any thread; callbacks (evict, waiters' wakes) run
// outside its lock, on the thread that caused them.

#include "tallowickd/PeerLimits.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallowick {

class Ledger : public std::enable_shared_from_this<Ledger> {
public:
    enum class Pool { sessionless, sessionUsers, agents };
    static constexpr std::size_t poolCount = 3;
    static const char* poolName(Pool pool);

    static std::shared_ptr<Ledger> create(PeerLimits limits = {});

    const PeerLimits& limits() const { return limits_; }
    // What one user of a pool may hold.
    std::size_t share(Pool pool) const { return userBytes(pool); }

    // One user in one pool; opaque. Kept while anything is charged to it.
    struct Account;
    using AccountRef = std::shared_ptr<Account>;

    class Waiter;

    // Whether an ask waits its turn behind those already waiting (new
    // work), or only for room (work under way that gives back what it
    // holds once done). Were the latter to queue, it could wait behind an
    // ask that only its own end could make room for. A frame that arrives
    // waits only for room too, and leaves room in its user's share and its
    // pool for a complete frame to be taken (admissionHeadroom): frames
    // still arriving can never hold up the one that has arrived.
    enum class Turn { inLine, finishing, arriving };

    // Memory charged to an account; given back when destroyed.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge();

        std::size_t bytes() const { return bytes_; }
        // Grows or shrinks it: growing is refused (and nothing changes) when
        // the account or its pool would pass its bound, or others wait
        // before it, and then `waiter`, when given, waits in line;
        // shrinking always works.
        bool resize(std::size_t bytes, const std::shared_ptr<Waiter>& waiter = nullptr, Turn turn = Turn::inLine);
        void release() { resize(0); }
        // Grows it whatever the bounds: for what must be held once it
        // exists (a person's answer), bounded by other means. Later asks of
        // the account wait until it is back within its share.
        void force(std::size_t bytes);
        // Grows it by what its account and pool have free now beyond
        // `leave` bytes in each, `most` at most, without waiting for
        // anybody: what was added. Room taken for a while (to read or
        // expand a request) leaves room for the user's next frame
        // (PeerLimits::roomForNextFrame), so that frame is read rather
        // than waiting on its own request's room.
        std::size_t growBy(std::size_t most, std::size_t leave = 0);
        // Moves `bytes` of it (all it holds, at most) to a charge of its
        // own on the same account; nothing is given back or taken.
        Charge split(std::size_t bytes);
        // Takes over what `other`, a charge of the same account, holds.
        void join(Charge other);
        // The user whose account it is charged to; 0 for an empty charge.
        std::uint32_t uid() const;
        // The bounds of its ledger; none for an empty charge.
        const PeerLimits* limits() const;
        // Marks it as held for long (a dialog waiting to be shown, a kept
        // result), not for the work of one request: what its account holds
        // so is known (lastingBytes), as what may not come back soon.
        void setLasting();
        // What its account could be charged beside what charges held for
        // long (setLasting) hold, its own and, in its pool, every other
        // account's: were every other charge given back, it could grow by
        // this much within its share and its pool. A wait for more could
        // last as long as those do.
        std::size_t roomBesideLasting() const;
        // Marks it as a reservation: room set apart that nothing stands
        // behind yet (the room of an answer to come), reported apart from
        // charges that memory stands behind (reservationBytes). Kept whole:
        // what is split off it is no reservation.
        void setReservation();

        // Says that `bytes` of it (all of it at most) have memory behind
        // them now, and the rest is room set apart (a frame announced but
        // not all arrived, a reply not made yet), reported with the
        // reservations. From then on it is told: what it grows by has
        // nothing behind it until said, what it shrinks by comes off that
        // room first, and what is split off it takes the part memory
        // stands behind.
        //
        //     request.resize(fixed);                      // its reply's room included
        //     request.setBacked(fixed - replyAllowance);  // the reply is not made yet
        void setBacked(std::size_t bytes);
        // What of it has memory behind it: all of an ordinary charge, none
        // of a reservation.
        std::size_t backedBytes() const;
        // Memory behind `bytes` of it has gone (a text read into values and
        // dropped): it shrinks by that much, off the part memory stands
        // behind, leaving the room set apart as it is.
        void shed(std::size_t bytes);
        // Where work that fills room of this charge's ledger set apart
        // (reading a request, expanding a dialog) counts what it has
        // allocated so far, as it goes (HeapMeter::Limit's gauge): so much
        // of the reservations has memory behind it now. Null for an empty
        // charge.
        std::atomic<std::int64_t>* roomGauge() const;

    private:
        friend class Ledger;
        Charge(std::shared_ptr<Ledger> ledger, AccountRef account, std::size_t bytes);

        // Whether memory stands behind all of it, part of it (`backed_`
        // bytes), or none of it.
        enum class Backing : std::uint8_t { whole, part, none };
        // What of `bytes_` has nothing behind it.
        std::size_t reservedPart() const;

        std::shared_ptr<Ledger> ledger_;
        AccountRef account_;
        std::size_t bytes_ = 0;
        std::size_t backed_ = 0;
        Backing backing_ = Backing::whole;
        bool lasting_ = false;
    };

    // Someone who waits for a charge: woken (its callback called) once
    // charges come back that may let it have one; it asks again then.
    // Forgotten when destroyed.
    class Waiter {
    public:
        explicit Waiter(std::function<void()> wake) : wake_(std::move(wake)) {}

    private:
        friend class Ledger;
        std::function<void()> wake_;
        // The queue it waits in, if any.
        void* queue_ = nullptr;
    };
    std::shared_ptr<Waiter> waiter(std::function<void()> wake) const;

    enum class Refusal { none, userLimit, poolLimit };

    // Why a connection is closed to make room for another user's.
    struct Eviction {
        std::uint32_t uid = 0;      // the user that gave the connection up
        std::size_t held = 0;       // its connections before
        std::uint32_t forUID = 0;   // the user that needed the room
    };
    using Evict = std::function<void(const Eviction&)>;

    // One connection's place; given back when destroyed. Once its
    // connection has been chosen to make room it counts for nothing.
    class Place {
    public:
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // The account its connection's charges go to.
        AccountRef account() const;
        Pool pool() const;
        // The connection's agent registered: its place, and what `bring`
        // holds for it, move to the agents' pool. False, and nothing
        // changes, when the user or all agents hold as many places as they
        // may, or have no room for what it brings.
        bool becomeAgent(Charge* bring = nullptr);

    private:
        friend class Ledger;
        Place(std::shared_ptr<Ledger> ledger, std::uint64_t serial) : ledger_(std::move(ledger)), serial_(serial) {}

        std::shared_ptr<Ledger> ledger_;
        std::uint64_t serial_ = 0;
    };

    // Whether a line goes to the log now, and how many lines were left out
    // before it.
    struct LogPermit {
        bool write = false;
        std::size_t leftOut = 0;
    };

    struct Admission {
        std::unique_ptr<Place> place;
        Refusal refusal = Refusal::none;
        LogPermit log;  // for a refusal
    };

    // A new connection of `uid` in `pool` (sessionless or sessionUsers) at
    // `now` (seconds, any origin). `evict` closes the connection should it
    // later be chosen to make room.
    Admission admit(std::uint32_t uid, Pool pool, double now, Evict evict);

    // Charges `bytes` to the account now, or none: then `waiter` (when
    // given) waits in line and is woken once it may have them. Nothing (0
    // bytes) can always be had, as a charge to grow later.
    std::optional<Charge> charge(const AccountRef& account, std::size_t bytes,
                                 const std::shared_ptr<Waiter>& waiter = nullptr);

    // Charges `bytes` to `uid`'s account in `pool` whatever the bounds: for
    // what was charged to the user before the daemon restarted and is held
    // again now (its dialogs waiting to be shown), bounded then.
    Charge restore(std::uint32_t uid, Pool pool, std::size_t bytes);

    enum class Topic { refusal, overdueFrame, unreadReplies, eviction, hello, agentGone, helloRefused, waiting };
    // Whether a line on `topic` about the account's user is written at
    // `now`: the first while the user has places, within the rate of its
    // pool. Without an account (a peer the listener turned away) only the
    // rate of users without a session counts.
    LogPermit mayLog(const AccountRef& account, Topic topic, double now);
    // Whether one of the lines a user's requests make (a line an agent
    // relays, a dialog queued) is written at `now`: within the rate of the
    // user and that of its pool, each logLinesAtOnce at once, then one per
    // logLineSeconds. `leftOut` counts the lines of both left out before.
    LogPermit mayLogLine(const AccountRef& account, double now);

    // MARK: Figures, for the log and tests

    // A pool's bytes are all its users are charged; its peak and limit are
    // of what they hold beyond their reserves.
    struct PoolFigures {
        std::size_t places = 0;
        std::size_t users = 0;
        std::size_t bytes = 0;
        std::size_t peakBytes = 0;
        std::size_t limitBytes = 0;
        // What its users' reserves hold, all together.
        std::size_t reservedBytes = 0;
        // Connections waiting for a charge: over their user's share, or
        // the pool's.
        std::size_t waiting = 0;
    };
    PoolFigures figures(Pool pool) const;
    std::size_t chargedBytes() const;
    // Of those, what reservations hold: room set apart with nothing behind
    // it yet (whole reservations, and the part of charges that memory
    // stands behind only in part), less what work filling such room has
    // allocated so far (roomGauge).
    std::size_t reservationBytes() const;
    std::size_t peakChargedBytes() const;
    std::size_t places(std::uint32_t uid, Pool pool) const;
    std::size_t bytes(std::uint32_t uid, Pool pool) const;
    // What the account's lasting charges hold.
    std::size_t lastingBytes(const AccountRef& account) const;
    // Whether the account would stay within its reserve with `more` bytes.
    bool withinReserve(const AccountRef& account, std::size_t more) const;

private:
    explicit Ledger(PeerLimits limits) : limits_(limits) {}

    // Lines that may be written now, refilled over time.
    struct LineAllowance {
        double lines = -1;  // not yet started
        double lastRefill = 0;
        std::size_t leftOut = 0;
    };

    struct PoolState {
        std::size_t places = 0;       // all places
        std::size_t sharedPlaces = 0; // beyond reserved ones
        std::size_t bytes = 0;
        std::size_t sharedBytes = 0;  // beyond reserved ones
        std::size_t peakBytes = 0;    // of sharedBytes
        std::deque<std::weak_ptr<Waiter>> waiters;
        std::deque<std::weak_ptr<Waiter>> forRoom;
        // Users by how many places they hold, for evictions.
        std::set<std::pair<std::size_t, std::uint32_t>> byPlaces;
        LineAllowance lines;
    };

    struct PlaceEntry {
        AccountRef account;
        Evict evict;
    };

    using Wakes = std::vector<std::function<void()>>;

    PoolState& state(Pool pool) { return pools_[static_cast<std::size_t>(pool)]; }
    const PoolState& state(Pool pool) const { return pools_[static_cast<std::size_t>(pool)]; }
    std::size_t poolBytes(Pool pool) const;
    std::size_t userBytes(Pool pool) const;
    std::size_t reservedBytes(Pool pool) const;
    // What an account holding `bytes` holds beyond its reserve.
    std::size_t beyondReserve(const Account& account, std::size_t bytes) const;
    void add(Account& account, std::size_t bytes);
    AccountRef accountLocked(std::uint32_t uid, Pool pool);
    void forgetAccountIfIdle(const AccountRef& account);
    bool roomFor(const Account& account) const;
    bool makeRoom(Account& account, std::vector<std::pair<Evict, Eviction>>& evictions);
    void addPlace(std::uint64_t serial, const AccountRef& account, Evict evict);
    void removePlace(std::uint64_t serial);
    void setPlaces(Account& account, std::size_t places);
    bool tryCharge(Account& account, std::size_t bytes, const std::shared_ptr<Waiter>& waiter, Turn turn,
                   Wakes& wakes);
    void give(Account& account, std::size_t bytes, Wakes& wakes);
    void wakeHead(std::deque<std::weak_ptr<Waiter>>& queue, Wakes& wakes);
    void dequeue(Waiter& waiter);
    // Refills the allowance up to `now`; whether a line may be written.
    bool refill(LineAllowance& allowance, double now) const;
    LogPermit permitLocked(LineAllowance& allowance, double now);
    static void run(const Wakes& wakes);

    // Charge and Place.
    // Runs `change` on the charge under the lock, keeping what its account
    // holds for long and what reservations hold in step with it.
    template <class Change>
    void adjust(Charge& charge, Change change);
    bool resize(Charge& charge, std::size_t bytes, const std::shared_ptr<Waiter>& waiter, Turn turn);
    void force(Charge& charge, std::size_t bytes);
    std::size_t growBy(Charge& charge, std::size_t most, std::size_t leave);
    std::size_t roomBesideLasting(const Charge& charge) const;
    void release(Place& place);
    AccountRef accountOf(const Place& place) const;
    Pool poolOf(const Place& place) const;
    bool makeAgent(Place& place, Charge* bring);

    const PeerLimits limits_;
    mutable std::mutex lock_;
    PoolState pools_[poolCount];
    std::map<std::pair<Pool, std::uint32_t>, AccountRef> accounts_;
    std::map<std::uint64_t, PlaceEntry> places_;
    std::uint64_t nextSerial_ = 1;
    std::size_t peakOverall_ = 0;
    std::size_t reservations_ = 0;
    // What work under way has allocated in room set apart (roomGauge).
    std::atomic<std::int64_t> roomsFilled_ = 0;
};

} // namespace tallowick
