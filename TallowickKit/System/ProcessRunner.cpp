#include "TallowickKit/System/ProcessRunner.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/System/OnceFlag.hpp"
#include "TallowickKit/System/ProcessConfinement.hpp"
#include "TallowickKit/System/ProcessGroup.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace tallowick {

// ---- Output ---------------------------------------------------------------

void OutputCollector::append(std::string_view bytes, bool toErr)
{
    if (bytes.empty()) {
        return;
    }
    std::lock_guard guard(lock);
    std::string& buffer = toErr ? err : out;
    if (buffer.size() >= ProcessRunner::outputLimit) {
        return;
    }
    buffer.append(bytes.substr(0, ProcessRunner::outputLimit - buffer.size()));
}

std::pair<std::string, std::string> OutputCollector::strings() const
{
    std::lock_guard guard(lock);
    return {decodeUTF8Lossy(out), decodeUTF8Lossy(err)};
}

std::string decodeUTF8Lossy(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must be in
        // (the rest are always 80..BF); this rules out overlong forms,
        // surrogates and code points above U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if (lead == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            text += replacement;
            ++i;
            continue;
        }
        size_t valid = 1;
        while (valid < length && i + valid < n) {
            const unsigned char c = s[i + valid];
            const bool inRange = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!inRange) {
                break;
            }
            ++valid;
        }
        if (valid == length) {
            text.append(bytes.substr(i, length));
        } else {
            text += replacement;
        }
        i += valid;
    }
    return text;
}

// ---- Starting the program -------------------------------------------------

namespace {

using Descriptor = asio::posix::stream_descriptor;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd out;
    UniqueFd err;
};

[[noreturn]] void throwLaunchFailed(const std::string& executable, int error)
{
    throw ProcessRunnerError::launchFailed(executable + ": " + std::strerror(error));
}

// A pipe whose ends are above 2, so that a parent started with a closed
// standard descriptor cannot hand the child a pipe end in place of one.
std::pair<UniqueFd, UniqueFd> makePipe(const std::string& executable)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throwLaunchFailed(executable, errno);
    }
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (end.get() <= 2) {
            const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                throwLaunchFailed(executable, errno);
            }
            end.reset(moved);
        }
    }
    return {std::move(ends[0]), std::move(ends[1])};
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// posix_spawn with the runner's file actions and signal settings.
pid_t spawnPlain(const std::string& executable, char* const* argv, char* const* envp, int outWrite, int errWrite,
                 const std::vector<UniqueFd>& passed, int firstFree)
{
    SpawnSetup setup;
    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, outWrite, 1);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, errWrite, 2);
    for (std::size_t i = 0; i < passed.size(); ++i) {
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, passed[i].get(), 3 + static_cast<int>(i));
    }
    // Whatever the caller left open without close-on-exec stays with it.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree);

    // Dispositions the caller ignores (SIGTERM, SIGPIPE) and signals it
    // blocks would otherwise be inherited across exec.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = rc ? rc : posix_spawnattr_setsigmask(&setup.attributes, &none);
    rc = rc ? rc : posix_spawnattr_setsigdefault(&setup.attributes, &all);
    rc = rc ? rc : posix_spawnattr_setpgroup(&setup.attributes, 0);
    rc = rc ? rc
            : posix_spawnattr_setflags(&setup.attributes,
                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc != 0) {
        throwLaunchFailed(executable, rc);
    }

    pid_t pid = -1;
    rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv, envp);
    if (rc != 0) {
        throwLaunchFailed(executable, rc);
    }
    return pid;
}

// Follows the child through a pidfd from the start; see startChild.
void openPidfd(Child& child, const std::string& executable)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (pidfd >= 0) {
        child.pidfd.reset(pidfd);
    } else if (errno != ESRCH) {
        // Without a pidfd the run cannot be followed safely: end it at once.
        const int error = errno;
        ::kill(-child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        throwLaunchFailed(executable, error);
    }
    // No such process: a child that is not reaped yet (even a zombie) has a
    // pidfd, so it has already ended and someone else reaped it (SIGCHLD set
    // to be ignored). It ran; only its status is lost. Runs without a pidfd
    // are followed that way.
}

Child startChild(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::optional<std::map<std::string, std::string>>& environment,
                 const std::vector<int>& passedDescriptors, const std::optional<ProcessConfinement>& confinement)
{
    auto [outRead, outWrite] = makePipe(executable);
    auto [errRead, errWrite] = makePipe(executable);

    // Copies above every target number, so that placing one descriptor
    // never overwrites another still to be placed, and a descriptor that
    // already has its target number still loses close-on-exec.
    const int firstFree = 3 + static_cast<int>(passedDescriptors.size());
    std::vector<UniqueFd> passed;
    for (const int descriptor : passedDescriptors) {
        const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0) {
            throwLaunchFailed(executable, errno);
        }
        passed.emplace_back(copy);
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (environment) {
        for (const auto& [name, value] : *environment) {
            // Such a name cannot be one variable of the environment block.
            if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
                value.find('\0') != std::string::npos) {
                continue;
            }
            entries.push_back(name + "=" + value);
        }
        for (std::string& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }

    Child child;
    if (confinement) {
        detail::ChildDescriptors descriptors{outWrite.get(), errWrite.get(), {}, firstFree};
        for (const UniqueFd& copy : passed) {
            descriptors.passed.push_back(copy.get());
        }
        child.pid = detail::startConfined(executable, argv.data(), environment ? envp.data() : environ, descriptors,
                                          *confinement);
    } else {
        child.pid = spawnPlain(executable, argv.data(), environment ? envp.data() : environ, outWrite.get(),
                               errWrite.get(), passed, firstFree);
    }
    openPidfd(child, executable);
    child.out = std::move(outRead);
    child.err = std::move(errRead);
    return child;
}

// Seconds as a timer duration: negative and NaN are 0, more than ten years is
// ten years (a double of seconds can overflow the nanosecond count).
std::chrono::nanoseconds limitDuration(double seconds)
{
    constexpr double tenYears = 10.0 * 365.25 * 86400.0;
    if (!(seconds > 0)) {
        return std::chrono::nanoseconds(0);
    }
    seconds = std::min(seconds, tenYears);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// True when a process other than `leader` is in the process group `leader`
// leads (threads are not listed separately, so each process counts once).
bool groupHasOtherMembers(pid_t leader)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        // Without /proc nobody can be seen: assume someone is there, so the
        // limit still applies.
        return true;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == leader) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
        if (n <= 0) {
            continue;
        }
        buffer[n] = '\0';
        // "pid (comm) state ppid pgrp ..."; comm may hold blanks and ')'.
        const char* close = std::strrchr(buffer, ')');
        char state = 0;
        long parent = 0;
        long group = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) == 3 &&
            group == leader && state != 'Z') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// ---- Following the program ------------------------------------------------

// Everything one run shares between its coroutines, all of which run on one
// strand, so none of this needs a lock.
struct Run {
    using Executor = asio::any_io_executor;

    Run(Executor executor, Child child, ProcessRunner::Timing timing)
        : pid(child.pid),
          pidfd(executor),
          out(executor, child.out.release()),
          err(executor, child.err.release()),
          limitTimer(executor),
          killTimer(executor),
          drainTimer(executor),
          timing(timing)
    {
        if (child.pidfd) {
            pidfd.assign(child.pidfd.release());
        }
    }

    // An abandoned run (its executor went away) leaves nothing behind.
    ~Run()
    {
        if (!reaped) {
            signalGroup(SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Through the leader's pidfd, so that a group that is gone is never
    // confused with one that took its number; on kernels that take only the
    // number, callers keep the leader unreaped meanwhile. A leader that
    // moved to another group still gets the signal through its pidfd.
    void signalGroup(int signal)
    {
        if (!pidfd.is_open()) {
            return;
        }
        signalProcessGroup(pidfd.native_handle(), pid, signal);
        if (::getpgid(pid) != pid) {
            ::syscall(SYS_pidfd_send_signal, pidfd.native_handle(), signal, nullptr, 0);
        }
    }

    const pid_t pid;
    Descriptor pidfd;
    Descriptor out;
    Descriptor err;
    asio::steady_timer limitTimer;
    asio::steady_timer killTimer;
    asio::steady_timer drainTimer;
    const ProcessRunner::Timing timing;

    OutputCollector collector;
    OnceFlag terminateOnce;
    bool timedOut = false;
    bool exited = false;
    bool reaped = false;
    // While the group may still be signalled (between the terminate and the
    // kill step, or until the limit when the program left children running)
    // the leader stays unreaped, so its group id cannot be reused.
    bool killStepPending = false;
    int openPipes = 2;
};

void reportStray(const std::exception_ptr& failure)
{
    if (!failure) {
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logError(LogCategory::daemon, std::string("Process runner: ") + e.what());
    } catch (...) {
        logError(LogCategory::daemon, "Process runner: unknown failure");
    }
}

asio::awaitable<void> readPipe(std::shared_ptr<Run> run, Descriptor& pipe, bool isErr)
{
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asTuple);
        if (n > 0) {
            run->collector.append(std::string_view(buffer.data(), n), isErr);
        }
        if (ec) {
            break;
        }
    }
    if (--run->openPipes == 0) {
        run->drainTimer.cancel();
    }
}

// Takes what is in the pipe right now, then closes it.
void finishPipe(Run& run, Descriptor& pipe, bool isErr)
{
    if (!pipe.is_open()) {
        return;
    }
    std::array<char, 16384> buffer;
    asio::error_code ec;
    pipe.non_blocking(true, ec);
    while (!ec) {
        const size_t n = pipe.read_some(asio::buffer(buffer), ec);
        run.collector.append(std::string_view(buffer.data(), n), isErr);
    }
    pipe.close(ec);
}

asio::awaitable<void> enforceLimit(std::shared_ptr<Run> run, std::chrono::nanoseconds limit)
{
    run->limitTimer.expires_after(limit);
    auto [ec] = co_await run->limitTimer.async_wait(asTuple);
    if (ec || (run->exited && !run->killStepPending) || !run->terminateOnce.claim()) {
        co_return;
    }
    // A program that ended in time has had its result delivered already; only
    // what it left running in its group is ended here.
    if (!run->exited) {
        run->timedOut = true;
    }
    run->killStepPending = true;
    run->signalGroup(SIGTERM);

    run->killTimer.expires_after(run->timing.killDelay);
    co_await run->killTimer.async_wait(asTuple);
    run->killStepPending = false;
    if (!run->reaped) {
        run->signalGroup(SIGKILL);
        if (run->exited && ::waitpid(run->pid, nullptr, WNOHANG) == run->pid) {
            run->reaped = true;
        }
    }
}

// Someone else reaped the program (SIGCHLD set to be ignored, or a stray
// waitpid(-1)): its status is lost.
void reportLostStatus(pid_t pid, int error)
{
    logError(LogCategory::daemon,
             "Process runner: cannot read the status of " + std::to_string(pid) + ": " + std::strerror(error));
}

asio::awaitable<ProcessOutput> follow(std::shared_ptr<Run> run, double timeout)
{
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, readPipe(run, run->out, false), reportStray);
    asio::co_spawn(executor, readPipe(run, run->err, true), reportStray);
    asio::co_spawn(executor, enforceLimit(run, limitDuration(timeout)), reportStray);

    siginfo_t info{};
    bool statusLost = !run->pidfd.is_open();
    if (statusLost) {
        reportLostStatus(run->pid, ESRCH);
    }
    while (!statusLost) {
        auto [ec] = co_await run->pidfd.async_wait(Descriptor::wait_read, asTuple);
        if (ec && ec != asio::error::interrupted) {
            throw std::system_error(ec, "waiting for a program to end");
        }
        info = {};
        // Only peek: the leader stays unreaped while its group may still be
        // signalled, so the group id cannot be handed to anyone else.
        const int rc = ::waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == run->pid) {
            break;
        }
        if (rc != 0 && errno != EINTR) {
            reportLostStatus(run->pid, errno);
            statusLost = true;
        }
    }
    run->exited = true;
    if (statusLost) {
        info.si_status = -1;
        // Nothing is left to reap, and the group id may already be reused.
        run->reaped = true;
        run->killStepPending = false;
        run->limitTimer.cancel();
        run->killTimer.cancel();
    } else if (!run->killStepPending) {
        if (!run->timedOut && groupHasOtherMembers(run->pid)) {
            // Background children outlive the program but not its limit: the
            // limit still ends the group, and the unreaped leader keeps the
            // group id from being reused until then.
            run->killStepPending = true;
        } else {
            ::waitpid(run->pid, nullptr, WNOHANG);
            run->reaped = true;
            run->limitTimer.cancel();
        }
    }

    if (run->openPipes > 0) {
        run->drainTimer.expires_after(run->timing.drainDelay);
        co_await run->drainTimer.async_wait(asTuple);
    }
    finishPipe(*run, run->out, false);
    finishPipe(*run, run->err, true);

    auto [out, err] = run->collector.strings();
    co_return ProcessOutput{static_cast<std::int32_t>(info.si_status), std::move(out), std::move(err),
                            run->timedOut};
}

asio::awaitable<ProcessOutput> startAndFollow(std::string executable, std::vector<std::string> arguments,
                                              std::optional<std::map<std::string, std::string>> environment,
                                              double timeout, ProcessRunner::Timing timing,
                                              std::vector<int> passedDescriptors,
                                              std::optional<ProcessConfinement> confinement)
{
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>(
        executor, startChild(executable, arguments, environment, passedDescriptors, confinement), timing);
    co_return co_await follow(std::move(run), timeout);
}

}  // namespace

asio::awaitable<ProcessOutput> ProcessRunner::run(std::string executable, std::vector<std::string> arguments,
                                                  std::optional<std::map<std::string, std::string>> environment,
                                                  double timeout, Timing timing,
                                                  std::vector<int> passedDescriptors,
                                                  std::optional<ProcessConfinement> confinement)
{
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand,
                                      startAndFollow(std::move(executable), std::move(arguments),
                                                     std::move(environment), timeout, timing,
                                                     std::move(passedDescriptors), std::move(confinement)),
                                      asio::use_awaitable);
}

}  // namespace tallowick
