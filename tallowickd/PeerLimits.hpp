#pragma once

// Every bound the daemon sets on what its local clients may make it hold or
// do, in one place. Any local user can open the daemon's socket, and the
// daemon runs as root, so what a peer costs is charged to its user before it
// is spent (Ledger), and work is handed out fairly (RequestScheduler).
//
// Who is counted where. Root (and, in development mode, the daemon's own
// user) is never counted. Every other user is one of:
//   - a user with a logind session (a person logged in): its connections
//     draw on the pool of session users, and its first few places are its
//     own whatever anybody else holds;
//   - a user without one (a service account, a made-up uid of a container's
//     range): all such users share a pool of their own, so no number of them
//     can crowd out a person who is logged in;
//   - an agent of a session: once its hello is taken, the connection moves
//     to the agents' pool, with places and memory of its own.
//
// What it adds up to: the bytes charged to all unprivileged peers together
// never pass mostChargedBytes() (208 MiB) and the reserves of the users in
// a session (2 MiB each), but for the forced charges (Ledger lists them and
// what bounds each). Each place, the memory of one open connection itself
// (its socket, buffers of a few hundred bytes, the state that serves it),
// is bounded by the numbers of places (about 4 KiB each: at most 24 MiB for
// the 5,376 places beside the reserved ones, and 16 KiB more for each user
// in a session). Beside them
// the daemon builds one status list at a time for everybody who asks, whose
// size follows the number of configured workflows (about 1 KiB of rows for
// each, at most 16 MiB of reply). The heap above rest beyond the charges is
// measured (HeapWatch) and reported, never used to turn anybody away: it
// cannot say whose it is.

#include <algorithm>
#include <cstddef>

namespace tallowick {

struct PeerLimits {
    static constexpr std::size_t kibibyte = 1024;
    static constexpr std::size_t mebibyte = 1024 * 1024;

    // MARK: A connection

    // How long a frame may take from its first byte to its last.
    double frameDeadlineSeconds = 30;
    // How long replies may wait while the peer takes none of them.
    double unreadRepliesDeadlineSeconds = 30;
    // Requests of one connection whose replies have not been written yet:
    // more than a client needs (the tool sends one, an agent a few).
    std::size_t requestsPerConnection = 16;
    // Replies waiting to be sent beyond which a connection's next request
    // waits: the most one read takes, so a client that reads is never
    // slowed.
    std::size_t unsentBytesBeforeWaiting = 64 * kibibyte;

    // MARK: Places

    std::size_t connectionsPerUser = 64;
    // A user in a session keeps this many places that nobody can take.
    std::size_t reservedPerSessionUser = 4;
    // Places of users in a session beyond their reserved ones, all together.
    std::size_t sessionSharedPlaces = 1024;
    // Places of all users without a session together.
    std::size_t sessionlessPlaces = 4096;
    std::size_t agentsPerUser = 4;
    std::size_t agentPlaces = 256;

    // MARK: Memory

    // What one user may hold at once, by pool: its frames as they arrive,
    // its requests from when they are taken until their replies are
    // written, and what those left behind (dialogs waiting to be shown,
    // their results). A user in a session may send a dialog as large as
    // its share allows reading it (about four times its text, beside the
    // request itself) and expanding it, so less than the 16 MiB a frame
    // carries: one of 6 MB is taken beside others of its user's waiting to
    // be shown. A larger one is read as far as the share allows and then
    // refused with status 30, naming the sizes and the share (one of 13 MB
    // is). Each share is well below its pool, so no one user fills one.
    std::size_t bytesPerUser = 48 * mebibyte;
    std::size_t bytesPerSessionlessUser = 24 * mebibyte;
    std::size_t bytesPerAgentUser = 24 * mebibyte;
    // All users without a session together.
    std::size_t sessionlessBytes = 64 * mebibyte;
    // All users in a session together, beyond what each has reserved,
    // agents apart.
    std::size_t sessionBytes = 96 * mebibyte;
    // What a user in a session may always hold, whatever the others do:
    // the ordinary (a ping, a hello, a status list of a thousand
    // workflows, a form) fits.
    std::size_t reservedBytesPerSessionUser = 2 * mebibyte;
    // All agents together, beyond what each agent's user has reserved.
    std::size_t agentBytes = 48 * mebibyte;
    // What an agent's user may always hold among the agents, whatever the
    // others do: its replies to the daemon's questions (readiness, a
    // dismissal) and its own short requests fit.
    std::size_t reservedBytesPerAgentUser = 256 * kibibyte;

    // Charged for every request from its dispatch until its reply has been
    // written or dropped: what serving it holds beside its payload (the
    // coroutines that serve it, its place in the queues, its reply slot).
    std::size_t bytesPerRequest = 8 * kibibyte;
    // What reading a payload into values is first given: this many times
    // its size, at least leastReadingBytes. Reading is measured: a payload
    // that takes more is read again with all its user has free, and only
    // one that takes more than that is refused.
    std::size_t readingFactor = 16;
    std::size_t leastReadingBytes = 16 * kibibyte;
    // What a reply is charged before it is made, unless its kind needs
    // more (a status list: its rows, as the configuration makes them). A
    // reply that turns out larger asks for the rest before it is sent.
    std::size_t replyAllowance = 64 * kibibyte;
    // Payloads up to this size are read as they are taken, on the daemon's
    // loop; larger ones on the blocking pool, when their turn comes.
    std::size_t inlineDecodeBytes = 64 * kibibyte;
    // How long a frame may wait to be taken while its user's memory is in
    // use; then the connection is told so and closed.
    double admissionDeadlineSeconds = 30;

    // MARK: What requests leave behind

    // Dialogs of one user waiting to be shown or on screen, and results of
    // its dialogs kept for `tallowick result`: at most this many each.
    std::size_t queuedRunsPerUser = 32;
    std::size_t keptResultsPerUser = 32;
    // Results of one user's dialogs kept beyond the newest: their oldest
    // leave once they take more.
    std::size_t keptResultBytesPerUser = 8 * mebibyte;

    // MARK: Work

    // Requests of users other than root that run at once, in each of two
    // lanes (clients, agents); at most one of them per user.
    std::size_t workSlots = 2;
    // A request that runs longer than this (waiting on a script, an agent
    // or a person) goes on without its slot, so that the next one starts.
    double workSlotSeconds = 5;
    // A user's requests that went on without their slot; while it has this
    // many, its next one waits.
    std::size_t backgroundPerUser = 2;

    // MARK: The log

    // Lines a user can cause (a refusal, a hello, an overdue frame...): one
    // per topic while the user stays connected, and of all users of a pool
    // this many at once, then one per interval.
    std::size_t logLinesAtOnce = 10;
    double logLineSeconds = 60;

    // What reading a payload of `bytes` is first given.
    std::size_t readingBytes(std::size_t bytes) const
    {
        return std::max(leastReadingBytes, bytes * readingFactor);
    }

    // The most all unprivileged peers together can hold in charges, beside
    // the reserves of users in a session.
    std::size_t mostChargedBytes() const { return sessionlessBytes + sessionBytes + agentBytes; }
};

} // namespace tallowick
