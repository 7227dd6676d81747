#pragma once

// The daemon's accounting of its local clients, as it logs it on SIGUSR1
// (DaemonHarness::accountingLine): what each pool of users holds, held at
// most and may hold, what was done with their requests, and, from a daemon
// that measures its heap, how much of the heap above its rest no charge
// covers.
//
//     std::optional<Accounting> held = Accounting::parse(daemon.accountingLine());
//     for (const std::string& fault : held->faults())
//         ADD_FAILURE() << fault;
//
// A daemon that does not measure its heap writes no heap fields: those
// members are then empty, and the checks on them pass.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::test {

struct Accounting {
    // What the heap above its rest may hold beyond what is charged: the
    // daemon's own working memory (its caches, the allocator's slack, a
    // status list under way). A hole in the charges shows as more.
    static constexpr std::size_t uncoveredSlack = 32u * 1024 * 1024;

    // A pool: all its users are charged (`bytes`), and at most and at the
    // most they may hold beyond their reserves (`peak`, `limit`), but for
    // what a person's answer, charged whatever its user holds, took it
    // beyond (`forcedBeyond`).
    struct Pool {
        std::size_t places = 0;
        std::size_t bytes = 0;
        std::size_t peak = 0;
        std::size_t limit = 0;
        std::size_t waiting = 0;
        std::size_t forcedBeyond = 0;
    };
    Pool sessionless;
    Pool sessionUsers;
    Pool agents;
    std::size_t bytes = 0;
    std::size_t peak = 0;
    std::size_t limit = 0;
    std::size_t forcedBeyond = 0;
    std::uint64_t dispatched = 0;
    std::uint64_t dropped = 0;
    std::uint64_t statusLists = 0;

    // The heap, in bytes: in use now, at rest, above rest and charged to
    // nobody now (in use − rest − charged, at least 0), and the most that
    // ever was.
    std::optional<std::size_t> heapInUse;
    std::optional<std::size_t> heapRest;
    std::optional<std::size_t> uncovered;
    std::optional<std::size_t> mostUncovered;

    // None when the line does not read as one.
    static std::optional<Accounting> parse(const std::string& line);

    // Every bound this sample shows passed, one sentence each: a pool or
    // all pools charged beyond their bound (now or at their most), heap
    // uncovered beyond the slack (now or at its most).
    std::vector<std::string> faults() const;

    // Places, waiting connections and charges of every pool.
    std::size_t places() const { return sessionless.places + sessionUsers.places + agents.places; }
    std::size_t waiting() const { return sessionless.waiting + sessionUsers.waiting + agents.waiting; }
};

} // namespace tallowick::test
