#pragma once

// How many connections, and how many bytes, the users of the machine may
// hold at once. Any local user can open the daemon's socket; every
// connection costs a descriptor and what it reads or has not yet been sent
// costs memory. Without limits one user, or one person holding many uids
// (the subordinate uid ranges of rootless containers give thousands), could
// take them all, and root, the agents and every other user would find the
// door shut.
//
// Connections. Each uid may hold perUser connections. Its first
// reservedPerUser come from a reserve of its own, so a user's first
// programs and its agent get in however busy the daemon is; the others
// share sharedPlaces among all uids. Every unprivileged connection, from a
// reserve, the shared places or an agent, counts against allConnections, a
// hard ceiling well below the daemon's descriptor limit (reserves of
// thousands of uids would otherwise be unbounded). When a connection finds
// no room (its uid's reserve is used and the shared places are taken, or
// the ceiling is reached), the uid that holds the most gives one up: its
// longest-held connection is closed to make room, provided it holds at
// least two more than the newcomer (so the two never trade places back and
// forth). Otherwise the newcomer, which then holds as many as anybody, is
// refused. Privileged callers are never counted. A connection whose agent
// registered leaves its user's count, for up to agentsPerUser agents of a
// user, so an agent is not crowded out by its user's other programs; it
// still counts against the ceiling and is never closed to make room.
//
//     ConnectionQuota::Admission admission = quota.admit(caller, now, evict);
//     if (!admission.place) { refuse; log when admission.log.write; }
//     ...
//     admission.place->becomeAgent();      // its hello was acknowledged
//     admission.place->release();          // the connection ended
//
// Bytes. What a connection holds, for frames still arriving and for
// replies its peer has not read yet, is budgeted: bytesPerUser for all
// connections of a user, bytesOverall for all users together. A user over
// its own budget loses the connection that asked; at the overall ceiling
// the uid holding the most bytes gives up its largest connection instead,
// when it holds more than the asker would, else the asker's goes.
// Privileged callers and registered agents are not counted, as above.
//
//     if (place->takeBytes(n) != ConnectionQuota::Refusal::none) { close the connection; }
//     place->giveBytes(n);                 // its buffers shrank
//
// A connection closed to make room is told through the `evict` callback
// given at admission, which runs outside the quota's lock, on the thread
// that needed the room.
//
// What is logged about a user (a refusal, an overdue frame, a budget
// passed, replies left unread, a connection closed to make room) is logged
// once per topic while that user has connections open, and all such lines
// together at a bounded rate, so no storm of attempts, from one uid or
// from thousands, fills the log.
//
// Safe to use from any thread.

#include "TallowickKit/IPC/Caller.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tallowick {

class ConnectionQuota : public std::enable_shared_from_this<ConnectionQuota> {
public:
    struct Limits {
        std::size_t perUser = 64;
        std::size_t sharedPlaces = 4096;
        std::size_t agentsPerUser = 4;
        std::size_t bytesPerUser = 64 * 1024 * 1024;
        std::size_t reservedPerUser = 4;
        std::size_t allConnections = 16384;
        std::size_t bytesOverall = 256 * 1024 * 1024;
        // Lines about users: this many at once, then one per interval.
        std::size_t logLinesAtOnce = 10;
        double logLineSeconds = 60;
    };

    static std::shared_ptr<ConnectionQuota> create(Limits limits);
    static std::shared_ptr<ConnectionQuota> create() { return create(Limits{}); }

    const Limits& limits() const { return limits_; }

    enum class Refusal { none, userLimit, allUsersLimit };

    // Why a connection is closed to make room for another uid's.
    struct Eviction {
        enum class Over { connections, bytes };
        Over over = Over::connections;
        std::uint32_t uid = 0;       // the uid that gave the connection up
        std::size_t held = 0;        // its connections, or its bytes, before
        std::uint32_t forUID = 0;    // the uid that needed the room
    };
    using Evict = std::function<void(const Eviction&)>;

    // One admitted connection's share of the quota; released when the
    // connection ends (or when the place is destroyed, whichever is first).
    // Once its connection has been chosen to make room, the place counts
    // for nothing and its calls change nothing.
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        ~Place();

        // The connection's agent registered: it stops counting against its
        // user, unless the user already has agentsPerUser agents.
        void becomeAgent();
        void release();

        // The connection holds `bytes` more: refused, and nothing taken,
        // when its user, or all users, would then hold too much.
        Refusal takeBytes(std::size_t bytes);
        // It holds `bytes` fewer.
        void giveBytes(std::size_t bytes);

    private:
        friend class ConnectionQuota;
        Place(std::shared_ptr<ConnectionQuota> quota, std::uint64_t serial);

        std::shared_ptr<ConnectionQuota> quota_;
        std::uint64_t serial_ = 0;
    };

    // Whether a line goes to the log now, and how many lines about users
    // were left out before it.
    struct LogPermit {
        bool write = false;
        std::size_t leftOut = 0;
    };

    struct Admission {
        std::optional<Place> place;
        Refusal refusal = Refusal::none;
        // For a refusal: whether to log it.
        LogPermit log;
    };

    // A new connection of `caller` at `now` (seconds, any origin): a place,
    // or why there is none. `evict` closes the connection should it later
    // be chosen to make room; it is never called for a privileged caller.
    Admission admit(Caller caller, double now, Evict evict);

    enum class Topic { refusal, overdueFrame, overBudget, unreadReplies, eviction };
    // Whether a line on `topic` about `uid` is written at `now`: the first
    // while the uid has connections open, within the rate all lines share.
    // Without a uid (a peer the listener turned away) only the rate counts.
    LogPermit mayLog(std::optional<std::uint32_t> uid, Topic topic, double now);

    // Connections counted against the user (privileged ones and agents are
    // not), against all users, and the shared places in use; for tests and
    // the log.
    std::size_t counted(std::uint32_t uid) const;
    std::size_t countedOverall() const;
    std::size_t sharedInUse() const;
    // Bytes the user's counted connections hold, and all users' together.
    std::size_t heldBytes(std::uint32_t uid) const;
    std::size_t heldBytesOverall() const;

private:
    explicit ConnectionQuota(Limits limits) : limits_(limits) {}

    enum class Kind { privileged, counted, agent };

    struct Entry {
        std::uint32_t uid = 0;
        Kind kind = Kind::privileged;
        std::size_t bytes = 0;
        Evict evict;
    };

    struct User {
        std::size_t open = 0;
        std::size_t counted = 0;
        std::size_t agents = 0;
        std::size_t heldBytes = 0;
        unsigned logged = 0;  // a bit per Topic
        // The counted connections, oldest first.
        std::set<std::uint64_t> countedSerials;
    };

    using Evictions = std::vector<std::pair<Evict, Eviction>>;

    bool roomFor(const User& user) const;
    bool makeRoomForConnection(std::uint32_t uid, const User& user, Evictions& evictions);
    bool makeRoomForBytes(std::uint32_t uid, const User& user, std::size_t bytes, Evictions& evictions);
    void evict(std::uint64_t serial, Eviction eviction, Evictions& evictions);
    LogPermit permitLocked(double now);

    // Bookkeeping of a counted connection's user and bytes.
    void setCounted(std::uint32_t uid, User& user, std::size_t counted);
    void setHeldBytes(std::uint32_t uid, User& user, std::size_t held);
    void forget(std::uint64_t serial);

    void makeAgent(std::uint64_t serial);
    Refusal take(std::uint64_t serial, std::size_t bytes);
    void give(std::uint64_t serial, std::size_t bytes);
    void release(std::uint64_t serial);

    const Limits limits_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, Entry> places_;
    std::map<std::uint32_t, User> users_;
    // Users with counted connections by how many, and with bytes by how
    // many: who holds the most is found without a walk over every user.
    std::set<std::pair<std::size_t, std::uint32_t>> byConnections_;
    std::set<std::pair<std::size_t, std::uint32_t>> byBytes_;
    std::uint64_t nextSerial_ = 1;
    std::size_t countedOverall_ = 0;
    std::size_t sharedInUse_ = 0;
    std::size_t agentsOverall_ = 0;
    std::size_t bytesOverall_ = 0;
    // The log's allowance: lines that may be written now, as of lastRefill_.
    double logAllowance_ = -1;
    double lastRefill_ = 0;
    std::size_t leftOut_ = 0;
};

} // namespace tallowick
