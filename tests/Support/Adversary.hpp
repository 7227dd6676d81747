#pragma once

// A seeded adversary of the real daemon: many clients at once, of every kind
// of local user (the console user, another user in a session, users without
// one, agents of users in a session), each doing a random mix of every
// request the protocol has, at sizes up to the frame limit, with templates
// and variables, waiting and not waiting for dialogs, and with every bad
// manner: unfinished frames, bytes that are no frame, replies never read,
// read sides shut, hang-ups at any point, reconnects. Agents answer the
// daemon's questions and presentations at random, or never.
//
//     Adversary adversary({.socket = daemon.socketPath(), .seed = 7, .length = 30s});
//     adversary.join();                 // its time is up; every connection closed
//     std::puts(adversary.summary().c_str());
//
// Each actor (a thread) draws from a generator of its own, seeded from the
// seed and its number, so a seed makes the same choices again; what the
// daemon answers, and when, may still differ from one run to the next.
// Actors connect as their users (TimedExchanges.hpp says how); none is root,
// and none is `behaving`, whom a test watches.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallowick::test {

struct AdversaryOptions {
    std::filesystem::path socket;
    std::uint64_t seed = 1;
    std::chrono::milliseconds length = std::chrono::seconds(30);
    int actors = 8;
    // The largest payload, and how many requests in ten thousand are
    // large (from 256 KiB up to it).
    std::size_t largestPayload = 16u * 1024 * 1024 - 9;
    int largePerTenThousand = 50;
    // The longest value of a field in an agent's answer: the daemon keeps
    // the last 200 results, so what they take stays after the adversary
    // has gone (at most 200 × 6 fields of it).
    std::size_t largestAnswerField = 16u * 1024;
    // Connections an actor holds open at once.
    int heldPerActor = 6;
    // The users: in a session (the console user first), without one.
    std::vector<unsigned> sessionUsers = {1001, 1003};
    std::vector<unsigned> sessionlessUsers = {1002};
    unsigned firstMadeUpUID = 200000;
    int madeUpUsers = 64;
    // Workflows of the daemon's configuration (trigger, status...).
    std::vector<std::string> workflowIDs;
};

class Adversary {
public:
    // Starts every actor.
    explicit Adversary(AdversaryOptions options);
    Adversary(const Adversary&) = delete;
    Adversary& operator=(const Adversary&) = delete;
    ~Adversary();

    // Waits until every actor has left (its time is up, or stop()) and
    // closed its connections.
    void join();
    // Ends the actors early.
    void stop();

    // What the actors did, by name ("connections", "requests.show",
    // "replies.error", "partial frames"...).
    std::map<std::string, long> tally() const;
    std::string summary() const;

    struct Actor;

private:
    // Run IDs the daemon handed out (for result requests), the last few.
    void rememberRun(const std::string& runID);
    std::string someRun(std::uint64_t pick) const;

    const AdversaryOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, long> tally_;
    std::vector<std::string> runs_;
    std::atomic<bool> stopping_ = false;
    std::vector<std::thread> actors_;
};

} // namespace tallowick::test
