/*
 * Starts a helper program in its own process group, with pipes to its standard input and output
 * and a pidfd taken before it can be reaped. readLine buffers output and hands it out a line at a
 * time, and writeLine feeds its input. reap() caches the exit status once in status_, and running,
 * waitFor and stop all read from that. stop signals the whole group through the pidfd and keeps
 * the leader unreaped until the group is gone. The destructor stops it, then closes the
 * descriptors.
 */
#include "Support/BackgroundProcess.hpp"

#include "Support/ChildProcess.hpp"

#include "TallowickKit/System/ProcessGroup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace tallowick::test {

// Empty PATH entries are skipped (end > start), not read as the current folder. With PATH "/a::/b"
// and name "x" it tries /a/x, then /b/x. When neither is executable the bare name comes back,
// execve fails and the child exits 127.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // `<=` lets the entry after the last colon be tried. start then becomes size + 1 and the loop
    // ends.
    while (start <= rest.size()) {
        std::size_t end = rest.find(':', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string candidate = rest.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const Options& options) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. dup2 clears the flag on the
    // copies placed at 0 and 1, so those survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    const std::string path = findProgram(program);
    ExecLists lists(program, arguments, options.extraEnvironment);
    // Kept so the child can tell whether the parent died before the death signal was armed.
    const pid_t parent = ::getpid();
    const bool showErrors = options.showErrors;
    const int deathSignal = options.deathSignal;

    // Parent and child both call setpgid, so the group exists whichever of them runs first.
    pid_ = ::fork();
    if (pid_ < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // A parent that died between fork and prctl would never send the death signal, so the
        // child gives up at once.
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // Standard error goes to /dev/null unless showErrors is set. If the open fails, the child
        // keeps the parent's stream.
        if (!showErrors) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, 2);
        }
        // The signal mask and an ignored SIGPIPE would both survive the exec, so the child is
        // given an empty mask and the default action.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(path.c_str(), lists.argv(), lists.envp());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Taken before anyone can reap the child, so the group is signalled
    // through it alone: once it is gone its number may be another test's.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the child's input and the read end of its output.
    input_ = in[1];
    output_ = out[0];
    // A helper that stops reading must not take the test down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

// stop() uses the pidfd, so it runs before the descriptors are closed.
BackgroundProcess::~BackgroundProcess() {
    stop();
    if (input_ >= 0)
        ::close(input_);
    if (output_ >= 0)
        ::close(output_);
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

// Hands out buffered lines first and reads more only when no line feed is buffered. At end of
// output the descriptor is closed, and text after the last line feed is never returned.
std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (std::size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0)
            return std::nullopt;
        // The time left is recomputed on each pass, so EINTR retries do not stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{output_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t count = ::read(output_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ::close(output_);
            output_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(count));
    }
}

// Partial writes are continued until the whole line is written. With SIGPIPE ignored, a closed
// reader makes write fail, and the call returns false.
bool BackgroundProcess::writeLine(const std::string& line) {
    if (input_ < 0)
        return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(input_, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Once status_ is set, later calls return at once. The status is the exit code, or 128 + the
// signal, so SIGTERM gives 143. A waitpid error records -1 and counts as reaped. With WNOHANG, 0
// means it is still running.
bool BackgroundProcess::reap(int flags) {
    if (status_)
        return true;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    if (got < 0) {
        status_ = -1;
        return true;
    }
    return false;
}

// False when it was never started (pid_ <= 0) or has been reaped.
bool BackgroundProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

// Polls every 10 ms until the child is reaped or the deadline passes.
std::optional<int> BackgroundProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// If pidfd_open had failed, pidfd_ is -1 and this returns false.
bool BackgroundProcess::signal(int signal) {
    return pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

// -1 when never started. Once reaped, each call returns the cached status without signalling
// again.
int BackgroundProcess::stop(int signal) {
    if (pid_ <= 0)
        return -1;
    if (!status_) {
        // The leader stays unreaped until its group is gone, and the group is
        // only named through the leader's pidfd, so no signal can reach a
        // process that took one of their numbers.
        auto exited = [this] {
            siginfo_t info{};
            // WNOWAIT leaves the leader a zombie, so its number cannot pass to another process
            // while the group is still signalled. A waitid error counts as exited, so the wait
            // does not spin.
            const int found = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            return found != 0 || info.si_pid == pid_;
        };
        // The chosen signal first, then up to 10 s in 5 ms steps for the leader to exit, then
        // SIGKILL to the group whether it exited or not.
        signalProcessGroup(pidfd_, pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Whatever it started in its group goes with it.
        signalProcessGroup(pidfd_, pid_, SIGKILL);
        // A blocking reap: the leader has been killed, so it returns.
        reap(0);
    }
    return *status_;
}

} // namespace tallowick::test
