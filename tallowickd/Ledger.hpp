#pragma once

// What the users of the machine hold of the daemon: their connections'
// places and the memory charged for their frames and requests, per user
// and per pool (PeerLimits says which pools there are and their bounds).
// Everything is charged before it is spent, and given back when the
// handle that holds it is destroyed, so no path can forget to.
//
//     auto admission = ledger->admit(uid, Ledger::Pool::sessionless, now, evict);
//     if (!admission.place) { refuse, saying admission.refusal; }
//     Ledger::Waiter waiter = ledger->waiter([](Ledger::Charge granted) { ... });
//     std::optional<Ledger::Charge> charge = ledger->charge(admission.place->account(), bytes, &waiter);
//     if (!charge) { stop reading: the waiter is granted the charge once it fits }
//
// A charge that cannot be had now is no error. Its asker may wait: the ask
// is granted, oldest first, the moment charges given back make room for
// it, whoever else waits; a give finds those asks without looking at the
// others. Growing a charge never waits: it fits now or is refused. A user
// in a session has bytes reserved that it never waits for: only what it
// holds beyond them counts against its pool.
//
// Forced charges. Four things are charged whatever their user holds,
// because refusing them would lose what a person did or break a promise
// already made; each is bounded by other means, and later asks of the
// account wait until it is back within its share:
//   - a person's answer awaited from an agent, and what reading it takes
//     (one dialog per lane is shown at a time, and it bounds the answer);
//   - what sending a user's dialog to its agent holds (one per lane);
//   - a user's result once a person answered, while it is kept (bounded
//     in number and bytes per user), and one reply of it per user;
//   - what was charged before the daemon restarted and is held again
//     (restore), bounded when it was first charged.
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
// Safe to use from any thread; callbacks (evict, grants) run outside its
// lock, on the thread that caused them. Its objects refer to each other by
// key or by shared ownership, never by address: an account lives while a
// place, a charge or a waiter names it.

#include "tallowickd/PeerLimits.hpp"

#include "TallowickKit/Logging/LogThrottle.hpp"

#include <cstddef>
#include <cstdint>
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
    std::size_t share(Pool pool) const { return state(pool).bounds.share; }

    // One user in one pool; opaque.
    struct Account;
    using AccountRef = std::shared_ptr<Account>;

    // Memory charged to an account; given back when destroyed.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept { swap(other); }
        // What it held is given back as `other` goes.
        Charge& operator=(Charge other) noexcept { swap(other); return *this; }
        ~Charge();

        std::size_t bytes() const { return bytes_; }
        // Growing is refused (and nothing changes) past the account's or its
        // pool's bound; shrinking always works.
        bool resize(std::size_t bytes);
        void release() { resize(0); }
        // Grows it whatever the bounds: only for the forced charges above.
        void force(std::size_t bytes);
        // Grows it by what its account and pool have free now, `most` at
        // most: what was added.
        std::size_t growBy(std::size_t most);
        // Moves `bytes` of it (all it holds, at most) to a charge of its
        // own on the same account; nothing is given back or taken.
        Charge split(std::size_t bytes);
        // The user whose account it is charged to; 0 for an empty charge.
        std::uint32_t uid() const;
        // The bounds of its ledger; none for an empty charge.
        const PeerLimits* limits() const;

    private:
        friend class Ledger;
        Charge(std::shared_ptr<Ledger> ledger, AccountRef account, std::size_t bytes);
        void swap(Charge& other) noexcept
        {
            std::swap(ledger_, other.ledger_);
            std::swap(account_, other.account_);
            std::swap(bytes_, other.bytes_);
        }

        std::shared_ptr<Ledger> ledger_;
        AccountRef account_;
        std::size_t bytes_ = 0;
    };

    using Grant = std::function<void(Charge)>;

    // One asker that may wait for a charge: at most one ask of it waits at
    // a time, and is granted (its callback called, on the thread that made
    // room) once it fits. Destroying it, or withdraw(), forgets its ask.
    class Waiter {
    public:
        Waiter() = default;
        Waiter(Waiter&& other) noexcept { swap(other); }
        // Its ask is forgotten as `other` goes.
        Waiter& operator=(Waiter other) noexcept { swap(other); return *this; }
        ~Waiter();

        void withdraw();
        bool waiting() const;

    private:
        friend class Ledger;
        Waiter(std::shared_ptr<Ledger> ledger, std::uint64_t id) : ledger_(std::move(ledger)), id_(id) {}
        void swap(Waiter& other) noexcept
        {
            std::swap(ledger_, other.ledger_);
            std::swap(id_, other.id_);
        }

        std::shared_ptr<Ledger> ledger_;
        std::uint64_t id_ = 0;
    };
    Waiter waiter(Grant grant);

    // Charges `bytes` to the account now, or none: then `waiter` (when
    // given) waits, in place of any ask it had waiting. Nothing (0 bytes)
    // can always be had, as a charge to grow later.
    std::optional<Charge> charge(const AccountRef& account, std::size_t bytes, Waiter* waiter = nullptr);

    // Charges `bytes` to `uid`'s account in `pool` whatever the bounds: what
    // was charged to the user before the daemon restarted (forced, above).
    Charge restore(std::uint32_t uid, Pool pool, std::size_t bytes);

    enum class Refusal { none, userLimit, poolLimit };

    // A connection closed to make room for another user's.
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

        // The account its connection's charges go to; none once evicted.
        AccountRef account() const;
        Pool pool() const;
        // The connection's agent registered: its place moves to the agents'
        // pool, and what it is charged from then on goes there (what it was
        // charged before stays where it was until given back). False, and
        // nothing changes, when the user or all agents hold as many places
        // as they may.
        bool becomeAgent();

    private:
        friend class Ledger;
        Place(std::shared_ptr<Ledger> ledger, std::uint64_t serial) : ledger_(std::move(ledger)), serial_(serial) {}

        std::shared_ptr<Ledger> ledger_;
        std::uint64_t serial_ = 0;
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

    // MARK: Figures, for the log, tests and checks

    // A pool's bytes are all its users are charged; its peak and limit are
    // of what they hold beyond their reserves, and its peak is at most the
    // limit and the most a forced charge took it beyond.
    struct PoolFigures {
        std::size_t places = 0;
        std::size_t users = 0;
        std::size_t bytes = 0;
        std::size_t peakBytes = 0;
        std::size_t limitBytes = 0;
        std::size_t reservedBytes = 0;  // of all its users together
        std::size_t waiting = 0;        // asks
        std::size_t forcedBeyondBytes = 0;
    };
    PoolFigures figures(Pool pool) const;
    std::size_t chargedBytes() const;
    std::size_t peakChargedBytes() const;
    // The most a forced charge took all that is charged beyond
    // PeerLimits::mostChargedBytes.
    std::size_t forcedBeyondChargedBytes() const;
    std::size_t places(std::uint32_t uid, Pool pool) const;
    std::size_t bytes(std::uint32_t uid, Pool pool) const;
    // Whether `bytes` more could be charged to the user's account in the
    // pool now (an account not listed holds nothing).
    bool fits(std::uint32_t uid, Pool pool, std::size_t bytes) const;
    // Every account the ledger lists, for checks.
    struct AccountFigures {
        std::uint32_t uid = 0;
        Pool pool = Pool::sessionless;
        std::size_t places = 0;
        std::size_t bytes = 0;
        std::size_t waiting = 0;
    };
    std::vector<AccountFigures> accounts() const;

private:
    explicit Ledger(PeerLimits limits);

    struct Ask {
        std::uint64_t waiter = 0;
        AccountRef account;
        std::size_t bytes = 0;
    };

    // The asks of a pool that their accounts have room for, by turn; each
    // subtree knows the least any ask in it needs of the pool's shared
    // room, so the oldest that fits is found without visiting the rest (a
    // treap: balanced by a priority hashed from the turn).
    class Fitting {
    public:
        void insert(std::uint64_t turn, std::size_t need);
        void erase(std::uint64_t turn);
        std::optional<std::uint64_t> oldestWithin(std::size_t room) const;

    private:
        struct Node;
        using Link = std::unique_ptr<Node>;
        static std::pair<Link, Link> split(Link node, std::uint64_t turn);
        static Link merge(Link first, Link second);
        Link root_;
    };

    struct PoolState {
        struct {
            std::size_t limit = 0;    // of sharedBytes
            std::size_t share = 0;    // what one user may hold
            std::size_t reserve = 0;  // what one user always may
        } bounds;
        std::size_t places = 0;       // all places
        std::size_t sharedPlaces = 0; // beyond reserved ones
        std::size_t bytes = 0;
        std::size_t sharedBytes = 0;  // beyond reserved ones
        std::size_t peakBytes = 0;    // of sharedBytes
        std::size_t forcedBeyondBytes = 0;
        // Asks waiting, oldest first (by the order they began to wait), and
        // those of them whose accounts have room for them.
        std::map<std::uint64_t, Ask> asks;
        Fitting fitting;
        // Users by how many places they hold, for evictions.
        std::set<std::pair<std::size_t, std::uint32_t>> byPlaces;
        LineAllowance lines;
    };

    struct PlaceEntry {
        AccountRef account;
        Evict evict;
    };

    // Where a waiter's ask waits, by its waiter's id.
    struct Waiting {
        Grant grant;
        std::optional<std::pair<Pool, std::uint64_t>> ask;  // its pool, and its turn there
    };

    // Grants, and evictions, to run once the lock is let go.
    struct After {
        std::vector<std::pair<Grant, Charge>> grants;
        std::vector<std::pair<Evict, Eviction>> evictions;
        void run();
    };

    PoolState& state(Pool pool) { return pools_[static_cast<std::size_t>(pool)]; }
    const PoolState& state(Pool pool) const { return pools_[static_cast<std::size_t>(pool)]; }
    // What the account growing from `from` bytes to `to` takes of its pool's
    // shared room: all beyond its reserve.
    std::size_t sharedPart(const Account& account, std::size_t from, std::size_t to) const;
    bool fitsLocked(const Account& account, std::size_t bytes) const;
    // What is charged to all pools afterwards.
    std::size_t add(Account& account, std::size_t bytes);
    void addForced(Account& account, std::size_t bytes);
    // Gives bytes back, and grants the asks that fit then.
    void give(Account& account, std::size_t bytes, After& after);
    void grantWaiting(Pool pool, After& after);
    // Files the account's asks anew among those that fit.
    void refile(Account& account);
    void withdrawLocked(std::uint64_t waiter);
    Ask takeAsk(PoolState& pool, std::uint64_t turn);
    AccountRef accountLocked(std::uint32_t uid, Pool pool);
    void forgetAccountIfIdle(const AccountRef& account);
    bool roomFor(const Account& account) const;
    bool makeRoom(Account& account, After& after);
    void addPlace(std::uint64_t serial, const AccountRef& account, Evict evict);
    void removePlace(std::uint64_t serial);
    void setPlaces(Account& account, std::size_t places);
    double linesAtOnce() const { return static_cast<double>(limits_.logLinesAtOnce); }
    LogPermit permitLocked(LineAllowance& allowance, double now);
    // The first line on `topic` while the account's user has a place.
    LogPermit onceLocked(Account& account, Topic topic, double now);

    void forgetWaiter(std::uint64_t id);
    // The user's account as listed, or an empty one.
    Account copyOf(std::uint32_t uid, Pool pool) const;

    const PeerLimits limits_;
    mutable std::mutex lock_;
    PoolState pools_[poolCount];
    std::map<std::pair<Pool, std::uint32_t>, AccountRef> accounts_;
    std::map<std::uint64_t, PlaceEntry> places_;
    std::map<std::uint64_t, Waiting> waiters_;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t nextTurn_ = 1;
    std::size_t overall_ = 0;  // all that is charged
    std::size_t peakOverall_ = 0;
    std::size_t forcedBeyondOverall_ = 0;
};

} // namespace tallowick
