#pragma once

// How many connections the users of the machine may hold open at once. Any
// local user can open the daemon's socket, and every connection costs a
// descriptor; without a limit one user could take them all, and root, the
// agents and every other user would find the door shut.
//
// An unprivileged user may hold perUser connections, and all unprivileged
// users together allUsers, which leaves the rest of the daemon's descriptors
// to root. Privileged callers are never counted. A connection whose agent
// registered leaves the count, for up to agentsPerUser agents of a user, so
// an agent is not crowded out by its user's other programs (and a hello on
// every connection does not lift the limit).
//
//     ConnectionQuota quota;
//     ConnectionQuota::Admission admission = quota.admit(caller);
//     if (!admission.place) { refuse; log when admission.firstRefusal; }
//     ...
//     admission.place->becomeAgent();      // its hello was acknowledged
//     admission.place->release();          // the connection ended
//
// The memory a user's connections hold for frames still arriving is
// budgeted too (bytesPerUser, the same for all its counted connections):
// without it one user could hold perUser frames of 16 MiB, each short of
// its last byte, for as long as the frame deadline lets it. Privileged
// callers and registered agents are not counted, as above.
//
//     if (!admission.place->takeBytes(n)) { close the connection; }
//     admission.place->giveBytes(n);       // its buffer shrank
//
// What is logged about a user (a refusal, an overdue frame, a budget
// passed) is logged once while that user has connections open, so a storm
// writes one line.
//
// Safe to use from any thread.

#include "TallowickKit/IPC/Caller.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tallowick {

class ConnectionQuota : public std::enable_shared_from_this<ConnectionQuota> {
public:
    struct Limits {
        std::size_t perUser = 64;
        std::size_t allUsers = 4096;
        std::size_t agentsPerUser = 4;
        std::size_t bytesPerUser = 64 * 1024 * 1024;
    };

    static std::shared_ptr<ConnectionQuota> create(Limits limits);
    static std::shared_ptr<ConnectionQuota> create() { return create(Limits{}); }

    const Limits& limits() const { return limits_; }

    // One admitted connection's share of the quota; released when the
    // connection ends (or when the place is destroyed, whichever is first).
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

        // The connection's read buffer grows by `bytes`: false, and nothing
        // taken, when its user's connections would then hold more than
        // bytesPerUser.
        bool takeBytes(std::size_t bytes);
        // Its buffer shrank by `bytes`.
        void giveBytes(std::size_t bytes);

    private:
        friend class ConnectionQuota;
        enum class Kind { privileged, counted, agent };
        Place(std::shared_ptr<ConnectionQuota> quota, std::uint32_t uid, Kind kind);

        std::shared_ptr<ConnectionQuota> quota_;
        std::uint32_t uid_ = 0;
        Kind kind_ = Kind::privileged;
        // Held by this connection's read buffer, counted against its user
        // while the place is counted.
        std::size_t bytes_ = 0;
    };

    enum class Refusal { none, userLimit, allUsersLimit };

    struct Admission {
        std::optional<Place> place;
        Refusal refusal = Refusal::none;
        // The first refusal of this user while it has connections open.
        bool firstRefusal = false;
    };

    // A new connection of `caller`: a place, or why there is none.
    Admission admit(Caller caller);

    // Whether an overdue frame of this user is the first while it has
    // connections open (and so worth a log line).
    bool firstOverdueFrame(std::uint32_t uid);
    // The same for a connection closed over the byte budget.
    bool firstOverBudget(std::uint32_t uid);

    // Connections counted against the user (privileged ones and agents are
    // not), and against all users; for tests and the log.
    std::size_t counted(std::uint32_t uid) const;
    std::size_t countedOverall() const;
    // Bytes the user's counted connections hold for incoming frames.
    std::size_t heldBytes(std::uint32_t uid) const;

private:
    explicit ConnectionQuota(Limits limits) : limits_(limits) {}

    struct User {
        std::size_t open = 0;
        std::size_t counted = 0;
        std::size_t agents = 0;
        std::size_t heldBytes = 0;
        bool refusalLogged = false;
        bool overdueLogged = false;
        bool overBudgetLogged = false;
    };

    bool firstLogged(std::uint32_t uid, bool User::*logged);
    bool makeAgent(std::uint32_t uid, std::size_t bytes);
    bool take(std::uint32_t uid, std::size_t bytes);
    void give(std::uint32_t uid, std::size_t bytes);
    void release(std::uint32_t uid, Place::Kind kind, std::size_t bytes);

    const Limits limits_;
    mutable std::mutex lock_;
    std::map<std::uint32_t, User> users_;
    std::size_t countedOverall_ = 0;
};

} // namespace tallowick
