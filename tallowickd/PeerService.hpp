#pragma once

// Serves the connections of the daemon's socket: who may hold a place,
// what each request is charged, when it runs, and its one reply.
//
// Callers are known by the kernel's record of the connection (uid and pid),
// never by what a message says. Root's requests (and, in development mode,
// the daemon's own user's) run as they arrive. Every other user's frames
// are charged to it (Ledger) whole before more of them is read than the
// connection's place holds: a request itself, what its work and its reply
// may take and what reading a short one takes; a reply of its agent's by
// its size. A connection whose charge cannot be had reads nothing more
// until the ledger grants it; before an answer the daemon awaits, such a
// request is answered busy and passed over instead. Requests then wait
// their turn (RequestScheduler: one lane for clients, one for agents),
// each user in turn. A reply goes out with its charge, which comes back
// once it has been written. A peer that has gone gets nothing more: its
// requests still waiting are dropped and their charges given back.
//
// An agent registers with hello over the connection it opened; session
// events and relayed log lines are taken only on a connection whose hello
// was acknowledged. A user's agent is taken only from a user with a logind
// session, and then its connection moves to the agents' places. A
// "loginwindow" hello is taken only from root or from the owner of a
// logind session of class "greeter". Sessions come from the connection's
// pid and uid, never from the hello.

#include "tallowickd/Engine.hpp"
#include "tallowickd/HeapWatch.hpp"
#include "tallowickd/Ledger.hpp"
#include "tallowickd/PeerLimits.hpp"
#include "tallowickd/RequestScheduler.hpp"

#include "TallowickKit/IPC/Connection.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

class PeerService : public std::enable_shared_from_this<PeerService> {
public:
    static std::shared_ptr<PeerService> create(std::shared_ptr<Engine> engine, PeerLimits limits = {});

    // Serves one accepted connection (also one end of a socket pair in
    // tests), or refuses it when there is no place for it.
    void serve(std::shared_ptr<Connection> connection);
    // A peer the listener turned away (no credentials, a program that is
    // not ours): said at a bounded rate.
    void refused(const std::string& reason);
    // Writes a line about `account`'s user (none: about a user without a
    // session) when the ledger permits it, saying how many were left out.
    void logAtRate(const Ledger::AccountRef& account, Ledger::Topic topic, LogLevel level, const std::string& line);

    const Ledger& ledger() const { return *ledger_; }
    const PeerLimits& limits() const { return ledger_->limits(); }

    struct Counters {
        // Requests of users other than root handed to the engine, and those
        // dropped unserved because their peer had gone.
        std::uint64_t dispatched = 0;
        std::uint64_t dropped = 0;
        // Requests of users waiting for their turn or at work: none once
        // everything taken has been answered.
        std::size_t underWay = 0;
    };
    Counters counters() const;

    // One line for the log: what every pool holds and held at most, the
    // counters, and the heap against the charges.
    std::string accountingLine();

    // Takes the heap now as the daemon's at rest, once it is ready to
    // serve and after a configuration load: then, when no user holds
    // anything, else once none does (its connections have ended).
    void settleHeap();

    // Whether a caller in this logind session (its process's own, or its
    // user's graphical one for a process in none) may register as the
    // login-window agent: root, or the owner of a "greeter" session.
    static bool mayServeLoginWindow(Caller caller, const std::optional<SeatSession>& session);

    // One connection being served; opaque.
    struct Peer;

    // `bytes` charged to `uid` whatever its bounds, in the pool its
    // connections would be in now: for a user's run the daemon kept across
    // its restart (Engine::chargeRestoredRunsWith).
    Ledger::Charge restoredCharge(std::uint32_t uid, std::size_t bytes);

    // A token held while a reply of `uid` that carries a person's answer,
    // charged whatever the user holds, is under way; none while another is.
    std::shared_ptr<void> answerInFlight(std::uint32_t uid);

private:
    PeerService(std::shared_ptr<Engine> engine, PeerLimits limits);

    friend struct Peer;
    // The pool a connection of `uid` starts in now.
    Ledger::Pool poolOf(std::uint32_t uid) const;
    void connectionEnded();
    void counted(bool dispatched) { ++(dispatched ? dispatched_ : dropped_); }

    const std::shared_ptr<Engine> engine_;
    const std::shared_ptr<Ledger> ledger_;
    const std::shared_ptr<RequestScheduler> clients_;
    const std::shared_ptr<RequestScheduler> agents_;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t dispatched_ = 0;
    std::uint64_t dropped_ = 0;
    std::size_t working_ = 0;
    // Gives memory back to the system once connections stop ending for a
    // moment (after a crowd of clients).
    std::unique_ptr<ClockTimer> trim_;
    HeapWatch heap_;
    // Whether the heap at rest is to be taken once no user holds anything.
    bool settlePending_ = false;
    // Users with a reply under way that carries a person's answer charged
    // whatever they hold.
    std::set<std::uint32_t> answersInFlight_;
};

} // namespace tallowick
