#include "TallowickKit/System/ProcessConfinement.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/System/OnceFlag.hpp"
#include "TallowickKit/System/ProcessRunner.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tallowick::detail {
namespace {

// The steps of the child between clone and exec; the one that fails is
// reported to the parent with its errno.
enum class Step : int { descriptors, folder, limits, groups, group, user, privileges, exec };

struct Report {
    Step step = Step::exec;
    int error = 0;
};

std::string stepText(Step step)
{
    switch (step) {
    case Step::descriptors:
        return "cannot set up its descriptors";
    case Step::folder:
        return "cannot change to /";
    case Step::limits:
        return "cannot set its resource limits";
    case Step::groups:
        return "cannot drop the supplementary groups";
    case Step::group:
        return "cannot change the group";
    case Step::user:
        return "cannot change the user";
    case Step::privileges:
        return "cannot give up new privileges";
    case Step::exec:
        break;
    }
    return "";
}

// Everything the child needs, ready before the clone: between clone and
// exec the child copies no memory, takes no lock and calls only the system.
struct ChildPlan {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const ChildDescriptors* descriptors = nullptr;
    const ProcessConfinement* confinement = nullptr;
    int report = -1;      // write end; closed by the exec
    int parentAlive = -1; // read end; its other end closes when the parent dies
    int parentAliveWriter = -1;
    int reportReader = -1;
    rlim_t openLimit = 0;
};

[[noreturn]] void fail(const ChildPlan& plan, Step step)
{
    const Report report{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(plan.report, &report, sizeof report);
    ::_exit(127);
}

bool placeDescriptors(const ChildPlan& plan)
{
    const ChildDescriptors& d = *plan.descriptors;
    const int nullDevice = ::open("/dev/null", O_RDONLY);
    if (nullDevice < 0)
        return false;
    if (nullDevice != 0 && (::dup2(nullDevice, 0) < 0 || ::close(nullDevice) != 0))
        return false;
    if (::dup2(d.out, 1) < 0 || ::dup2(d.err, 2) < 0)
        return false;
    for (std::size_t i = 0; i < d.passed.size(); ++i)
        if (::dup2(d.passed[i], 3 + static_cast<int>(i)) < 0)
            return false;
    // Whatever else is open closes with the exec; the report's own end
    // must stay open until then.
    if (::syscall(SYS_close_range, d.firstFree, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return true;
    for (rlim_t fd = static_cast<rlim_t>(d.firstFree); fd < plan.openLimit && fd < INT_MAX; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return true;
}

[[noreturn]] void becomeConfinedProgram(const ChildPlan& plan)
{
    ::close(plan.parentAliveWriter);
    ::close(plan.reportReader);
    ::setpgid(0, 0);
    // Handlers of the parent make no sense here, and ignored signals would
    // stay ignored across the exec. The signals are blocked meanwhile (the
    // parent blocked them around the clone).
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &standard, nullptr);

    if (!placeDescriptors(plan))
        fail(plan, Step::descriptors);
    if (::chdir("/") != 0)
        fail(plan, Step::folder);
    for (const ProcessConfinement::Limit& limit : plan.confinement->limits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0)
            fail(plan, Step::limits);
    }
    if (const auto& user = plan.confinement->user) {
        // The system calls themselves: glibc's wrappers would try to reach
        // the parent's other threads, which do not exist in this process.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0)
            fail(plan, Step::groups);
        if (::syscall(SYS_setresgid, user->gid, user->gid, user->gid) != 0)
            fail(plan, Step::group);
        if (::syscall(SYS_setresuid, user->uid, user->uid, user->uid) != 0)
            fail(plan, Step::user);
    }
    // After the change of user, which clears the parent-death signal.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        fail(plan, Step::privileges);
    // A parent that died before the line above sent no signal: its end of
    // the pipe is closed instead.
    pollfd alive{plan.parentAlive, POLLIN, 0};
    if (::poll(&alive, 1, 0) != 0)
        ::_exit(127);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.executable, plan.argv, plan.envp);
    fail(plan, Step::exec);
}

// A fork-like clone (no shared memory, SIGCHLD at the end), in a new PID
// namespace when asked: the child returns 0.
pid_t cloneChild(bool ownPidNamespace)
{
    const unsigned long flags = SIGCHLD | (ownPidNamespace ? CLONE_NEWPID : 0);
    return static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
}

// Whether a failed clone with a new PID namespace only lacks the right or
// the support for one.
bool namespaceRefused(int error)
{
    return error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS;
}

void noteNoPidNamespace(int error)
{
    static OnceFlag noted;
    // Only root could have had one; for others it is expected.
    if (::geteuid() == 0 && noted.claim())
        logNotice(LogCategory::daemon, std::string("Confined programs run without a PID namespace of their own (") +
                                           std::strerror(error) +
                                           "): only their process group is ended with them");
}

std::pair<UniqueFd, UniqueFd> pipeAbove(int lowest)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    UniqueFd pair[2] = {UniqueFd(ends[0]), UniqueFd(ends[1])};
    for (UniqueFd& end : pair) {
        if (end.get() < lowest)
            end.reset(::fcntl(end.get(), F_DUPFD_CLOEXEC, lowest));
        if (!end)
            return {};
    }
    return {std::move(pair[0]), std::move(pair[1])};
}

}  // namespace

pid_t startConfined(const std::string& executable, char* const* argv, char* const* envp,
                    const ChildDescriptors& descriptors, const ProcessConfinement& confinement)
{
    auto launchFailed = [&](const std::string& what, int error) {
        return ProcessRunnerError::launchFailed(executable + ": " + (what.empty() ? "" : what + ": ") +
                                                std::strerror(error));
    };
    // Above every number the child places, so that placing them leaves these open.
    auto [reportReader, report] = pipeAbove(descriptors.firstFree);
    auto [parentAlive, parentAliveWriter] = pipeAbove(descriptors.firstFree);
    if (!report || !parentAlive)
        throw launchFailed("", errno);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);

    const ChildPlan plan{executable.c_str(), argv,          envp, &descriptors, &confinement, report.get(),
                         parentAlive.get(),  parentAliveWriter.get(), reportReader.get(), files.rlim_cur};

    // No handler of ours may run in the child before its dispositions are
    // reset: every signal stays blocked across the clone.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = cloneChild(true);
    int cloneError = errno;
    if (pid < 0 && namespaceRefused(cloneError)) {
        noteNoPidNamespace(cloneError);
        pid = cloneChild(false);
        cloneError = errno;
    }
    if (pid == 0)
        becomeConfinedProgram(plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throw launchFailed("", cloneError);

    report.reset();
    parentAlive.reset();
    Report outcome;
    std::size_t got = 0;
    while (got < sizeof outcome) {
        const ssize_t n = ::read(reportReader.get(), reinterpret_cast<char*>(&outcome) + got, sizeof outcome - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof outcome)
        return pid;  // executed: the exec closed the report's end
    ::waitpid(pid, nullptr, 0);
    throw launchFailed(stepText(outcome.step), outcome.error);
}

}  // namespace tallowick::detail
