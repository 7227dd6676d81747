#pragma once

// Watches the real daemon while a hostile case runs, from a thread of its
// own: its accounting (SIGUSR1) sampled one line after another, every
// sample checked against its bounds (Accounting::faults), and its resident
// memory, whose high-water mark starts again from the watch's start.
//
//     AccountingWatch watch(daemon);
//     ... the attack ...
//     watch.stop();
//     for (const std::string& fault : watch.figures().faults)
//         ADD_FAILURE() << fault;

#include "Support/Accounting.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

class DaemonHarness;

class AccountingWatch {
public:
    explicit AccountingWatch(DaemonHarness& daemon, std::chrono::milliseconds pause = std::chrono::milliseconds(200));
    AccountingWatch(const AccountingWatch&) = delete;
    AccountingWatch& operator=(const AccountingWatch&) = delete;
    ~AccountingWatch() { stop(); }

    // Ends the samples once the one under way is in.
    void stop();

    // A sample now, checked like the others (a test's own, at a moment
    // it chose); none when no line came.
    std::optional<Accounting> sample();

    struct Figures {
        int samples = 0;
        int missed = 0;  // no line within the harness's limit
        // Whether the daemon reports its heap at all.
        bool heapMeasured = false;
        // Bytes: the heap above rest charged to nobody, at its most (the
        // daemon's own figure, or the largest sample), and the most charged
        // to all users.
        std::size_t mostUncovered = 0;
        std::size_t mostCharged = 0;
        // Resident memory (KiB) when the watch began, and at its most since.
        long restKiB = 0;
        long peakKiB = 0;
        // Bounds passed, with the moment of the sample (the first 20), and
        // how many samples passed one.
        std::vector<std::string> faults;
        int faultySamples = 0;
        double aboveRestMiB() const { return static_cast<double>(peakKiB - restKiB) / 1024; }
    };
    Figures figures() const;

private:
    void record(const std::optional<Accounting>& sample, const std::string& line);

    DaemonHarness& daemon_;
    const pid_t pid_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    Figures figures_;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

// Resident memory of a process from /proc, in KiB ("VmRSS", "VmHWM"); -1
// when it cannot be read.
long statusKiB(pid_t pid, const std::string& field);

} // namespace tallowick::test
