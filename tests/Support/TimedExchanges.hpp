#pragma once

// Timed exchanges with the real daemon, as a run of the tool makes them
// (connect, one request, its reply, close), from any user: what tells
// whether root and a user who behaves are still served while others are
// not playing fair, and how long they waited.
//
//     Exchange pong = exchangeAs(1001, socket, R"({"ping":{}})", std::chrono::seconds(2));
//     Pinger root(socket, 0, std::chrono::milliseconds(50));
//     ...
//     root.stop();
//     EXPECT_EQ(root.figures().unanswered, 0);
//
// A thread takes another user's uid as its own effective uid through the
// raw system call, which changes that thread alone (the C library's call
// would change every thread of the process): the kernel records the
// connects it makes meanwhile as that user's. The test runs as root, whose
// real and saved uid stay, so the thread can come back.

#include "TallowickKit/IPC/DaemonMessages.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallowick::test {

using ExchangeClock = std::chrono::steady_clock;

struct Exchange {
    enum class Outcome { answered, failed, timedOut };
    Outcome outcome = Outcome::timedOut;
    // The reply's payload, or why none came.
    std::string reply;
    double milliseconds = 0;
    // Answered with a reply of this case ("pong", "helloAck"...).
    bool says(const std::string& kind) const
    {
        return outcome == Outcome::answered && reply.find("\"" + kind + "\"") != std::string::npos;
    }
};

// The daemon's reply of an answered exchange; none when it was not
// answered or its reply is no response of the daemon's.
std::optional<DaemonResponse> decodedReply(const Exchange& exchanged);

// One request on a new connection of this thread's user (the connect made
// on this thread, so the kernel records that user even while the daemon's
// backlog is full); after `limit` without its reply it is given up
// (timedOut, counted as `limit`).
Exchange exchange(const std::string& socket, const std::string& payload, ExchangeClock::duration limit);
// The same on a thread of its own as `uid`.
Exchange exchangeAs(unsigned uid, const std::string& socket, const std::string& payload, ExchangeClock::duration limit);

// Makes `uid` the effective uid of the calling thread alone (0: root
// again); false when the system refuses.
bool actAsOnThisThread(unsigned uid);

// Exchanges of one user, one after another from a thread of its own,
// `pause` apart, each timed, until stopped.
class Pinger {
public:
    Pinger(std::string socket, unsigned uid, ExchangeClock::duration pause,
           ExchangeClock::duration limit = std::chrono::seconds(2), std::string payload = R"({"ping":{}})",
           std::string expected = "pong");
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;
    ~Pinger() { stop(); }

    // Ends once the exchange under way has ended.
    void stop();

    struct Figures {
        int answered = 0;
        int unanswered = 0;  // no reply within the limit
        int refused = 0;     // another reply (an error), or the connection failed
        double medianMilliseconds = 0;
        // The slowest exchange; an unanswered one counts as the limit.
        double slowestMilliseconds = 0;
        int over250Milliseconds = 0;
        // What went wrong or was slow, and when (at most 20).
        std::vector<std::string> notes;
    };
    Figures figures() const;

private:
    void record(double at, const Exchange& exchange);

    const unsigned uid_;
    const std::string expected_;
    const double limitMilliseconds_;
    mutable std::mutex mutex_;
    std::vector<double> times_;
    std::vector<std::string> notes_;
    int unanswered_ = 0;
    int refused_ = 0;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

} // namespace tallowick::test
