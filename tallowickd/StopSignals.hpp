#pragma once

// The signals that end the daemon, SIGTERM (systemd, an administrator) and
// SIGINT (the interrupt key of a terminal, in the foreground), read through
// a signalfd on the daemon's loop so that each comes with the process that
// sent it: a daemon ended from outside says by whom.
//
//     StopSignals::block();                  // first in main, before any thread
//     StopSignals stops(executor);
//     stops.wait([](const StopSignal& signal) { log(signal.sender()); ... });

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/signalfd.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace tallowick {

struct StopSignal {
    int number = 0;
    // 0 when the kernel sent it (a terminal's interrupt key) or a process
    // of another PID namespace.
    pid_t senderPid = 0;
    uid_t senderUid = 0;
    // The sender's name (/proc/<pid>/comm), read when the signal is taken;
    // empty when it has already ended.
    std::string senderProgram;

    // "SIGTERM" or "SIGINT".
    std::string name() const;
    // "SIGTERM sent by pid 1234 (systemd), uid 0".
    std::string sender() const;
};

class StopSignals {
public:
    // Blocks both signals in the calling thread; every thread it starts
    // later inherits that, so only the signalfd takes them. Programs the
    // daemon starts reset their mask.
    static void block();

    // Throws std::system_error when no signalfd can be made.
    explicit StopSignals(const asio::any_io_executor& executor);

    // Calls `handler` on the executor with the next of the two signals.
    void wait(std::function<void(const StopSignal&)> handler);

private:
    asio::posix::stream_descriptor descriptor_;
    signalfd_siginfo taken_{};
};

}  // namespace tallowick
