/*
 * Watches for SIGTERM and SIGINT and reports who sent them. block() masks both signals in the
 * calling thread. The constructor opens a non-blocking signalfd for the same set and hands it to
 * an asio stream descriptor. wait() starts a single asynchronous read of one signalfd_siginfo into
 * taken_; each call takes one signal, so it is called again for the next. When the read succeeds,
 * the sender's pid, uid and /proc name are copied into a StopSignal for the handler. When it
 * fails, the signals are unblocked in the handler's thread.
 */
#include "tallowickd/StopSignals.hpp"

#include <asio/buffer.hpp>

#include <csignal>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace tallowick {

namespace {

// block() and the signalfd must share this set; a signal blocked but not in the signalfd would
// never be seen.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Reads the first line of /proc/<pid>/comm; if the process has already ended the file does not
// open, getline fails and the empty string comes back, which sender() shows as "ended".
std::string programOf(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string StopSignal::name() const
{
    // Any number but SIGINT is named SIGTERM, which holds while the set has only these two.
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

std::string StopSignal::sender() const
{
    if (senderPid <= 0) {
        return name() + " sent by the kernel or from another PID namespace";
    }
    return name() + " sent by pid " + std::to_string(senderPid) + " (" +
           (senderProgram.empty() ? std::string("ended") : senderProgram) + "), uid " + std::to_string(senderUid);
}

void StopSignals::block()
{
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(const asio::any_io_executor& executor) : descriptor_(executor)
{
    const sigset_t set = stopSignals();
    // The first argument -1 makes a new descriptor; SFD_NONBLOCK lets asio's reactor read it
    // without blocking the loop.
    const int descriptor = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    descriptor_.assign(descriptor);
}

void StopSignals::wait(std::function<void(const StopSignal&)> handler)
{
    descriptor_.async_read_some(
        asio::buffer(&taken_, sizeof taken_),
        [this, handler = std::move(handler)](const asio::error_code& error, std::size_t size) mutable {
            // The read was cancelled, as when descriptor_ is closed; no signal is reported.
            if (error == asio::error::operation_aborted) {
                return;
            }
            // A short read would leave taken_ partly filled, so it counts as a failure.
            if (error || size != sizeof taken_) {
                // The descriptor cannot be read: the signals end the daemon
                // as they would without it, only without a word.
                const sigset_t set = stopSignals();
                ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                return;
            }
            StopSignal signal;
            // taken_ is a member because the buffer must outlive the asynchronous read, so only
            // one wait may be pending at a time.
            signal.number = static_cast<int>(taken_.ssi_signo);
            // The kernel's own signals have no sender; one sent from another
            // PID namespace has none the daemon can see either.
            signal.senderPid = taken_.ssi_code == SI_KERNEL ? 0 : static_cast<pid_t>(taken_.ssi_pid);
            signal.senderUid = static_cast<uid_t>(taken_.ssi_uid);
            if (signal.senderPid > 0) {
                signal.senderProgram = programOf(signal.senderPid);
            }
            handler(signal);
        });
}

}  // namespace tallowick
