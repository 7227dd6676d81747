#pragma once

// A root client that pings the real daemon without a pause, on a thread of
// its own, while a benchmark measures something else: the longest round
// trip and the number of pings answered tell whether the daemon kept
// answering meanwhile.
//
//     bench::RootPinger pinger(daemon);
//     daemon.cli({"reload"});
//     pinger.stop();
//     state.counters["longest_ping_ms"] = pinger.longestMilliseconds();

#include "Support/DaemonHarness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace bench {

class RootPinger {
public:
    explicit RootPinger(tallowick::test::DaemonHarness& daemon)
        : thread_([this, &daemon] {
              auto peer = daemon.peer(0);
              while (running_) {
                  const auto sent = std::chrono::steady_clock::now();
                  const int number = peer->send(tallowick::DaemonRequest(tallowick::DaemonRequest::Ping{}));
                  peer->reply(number, std::chrono::seconds(120));
                  const long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - sent)
                                          .count();
                  longestMicros_ = std::max(longestMicros_.load(), micros);
                  ++pings_;
              }
          })
    {
    }
    RootPinger(const RootPinger&) = delete;
    RootPinger& operator=(const RootPinger&) = delete;
    ~RootPinger() { stop(); }

    // Ends the pings once the one under way is answered.
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    double longestMilliseconds() const { return static_cast<double>(longestMicros_) / 1000.0; }
    int pings() const { return pings_; }

private:
    std::atomic<bool> running_ = true;
    std::atomic<long> longestMicros_ = 0;
    std::atomic<int> pings_ = 0;
    std::thread thread_;
};

}  // namespace bench
