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

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// People who use the system honestly among the adversaries, and check that
// every answer they give reaches its caller. Each of `users` (users with a
// graphical session whom no adversary acts as) runs an agent that answers
// what it is shown: mostly at once, now after a while, now not at all (the
// dialog stays on its screen until the console moves away and it comes
// back), with answers small and large (a text area of up to
// `largestAnswer`, forms of `fieldsOfAForm` fields). The witness
// shows dialogs as root and as its users (from the console), waiting for
// them or not, and moves the console among its users and
// `otherConsoleUsers` now and then.
//
//     Witness witness({.socket = ..., .users = {1005, 1006}, .putAtConsole = ...});
//     ...                                   // the adversary runs
//     witness.finish(60s, 1001);            // every dialog answered, and checked
//     for (const std::string& fault : witness.faults()) ADD_FAILURE() << fault;
//
// Its checks: each dialog of a user is shown to that user's agent alone, and
// its caller (the waiting show, or `result` for one not waited for) reads
// the answer that user gave, whole; root's read an answer given to them;
// no user reads another user's answer. A refusal the daemon owed is an
// outcome, counted: a bound it names, or the console user it needed gone
// (or another's) because the witness switched the console meanwhile. The
// console does not move while a show not waited for is answered, so there
// such a refusal is a fault.
struct WitnessOptions {
    std::filesystem::path socket;
    std::uint64_t seed = 1;
    std::vector<unsigned> users;
    std::vector<unsigned> otherConsoleUsers;
    // Puts a user at the console (the harness's fake logind); none: the
    // console stays where it is.
    std::function<void(unsigned uid)> putAtConsole;
    int dialogs = 12;
    std::size_t largestAnswer = 1024 * 1024;
    int fieldsOfAForm = 150;
};

class Witness {
public:
    // Starts its users' agents and its own thread.
    explicit Witness(WitnessOptions options);
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
    ~Witness();

    // Stops showing and switching; then puts each of its users at the
    // console in turn until that user's dialogs, and root's, are answered
    // (within `limit` in all), checks every answer, leaves
    // `finalConsoleUser` at the console, and closes its agents.
    void finish(std::chrono::milliseconds limit, unsigned finalConsoleUser);
    std::vector<std::string> faults() const;
    std::string summary() const;
    // What the daemon may keep of the witness's answers among its results.
    std::size_t keptAtMost() const;

    struct Shown;
    struct Person;

private:
    std::uint64_t next();
    void run();
    void show();
    void switchConsole(unsigned uid);
    // The answer a person of `uid` gives to a presented dialog, if any.
    std::optional<RunResult> answer(unsigned uid, const PresentRequest& present, std::uint64_t draw);
    // Whether every dialog shown by `caller` has come back to it.
    bool allBack(unsigned caller);
    void check(Shown& shown);
    void fault(std::string what);

    const WitnessOptions options_;
    mutable std::mutex mutex_;
    std::uint64_t random_ = 0;
    std::vector<std::shared_ptr<Shown>> shown_;
    std::map<std::string, std::vector<unsigned>> presentedTo_;  // run → the uids of the agents shown it
    std::map<std::string, int> silences_;                       // run → presentations left unanswered
    std::vector<std::string> faults_;
    std::map<std::string, long> tally_;
    std::vector<std::unique_ptr<Person>> people_;
    std::atomic<bool> stopping_ = false;
    // Waiting shows stop waiting.
    std::atomic<bool> abandoned_ = false;
    // Who the witness last put at the console (0: not yet), how often it
    // moved, and held while the console must stay as it is.
    std::atomic<unsigned> console_ = 0;
    std::atomic<std::uint64_t> switches_ = 0;
    std::mutex switching_;
    std::thread thread_;
};

} // namespace tallowick::test
