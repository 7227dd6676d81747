#include "TallowickKit/System/ProcessGroup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tallowick {
namespace {

// Processes of these tests keep SIGTERM blocked, wait for a byte on `go`,
// and then say on `said` (or in their exit status) whether it came: the
// signal is queued by the time the sender's call returns, so nothing here
// waits for a time. The children make system calls only (the test program
// may have threads).
bool termPending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

[[noreturn]] void waitAndSay(int go, int said)
{
    char byte = 0;
    while (::read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    byte = termPending() ? 'y' : 'n';
    if (said >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(said, &byte, 1);
    }
    ::_exit(byte == 'y' ? 1 : 0);
}

// A child in a process group of its own, with SIGTERM blocked from its
// first instruction on.
template <typename Body>
pid_t leaderOfItsGroup(Body body)
{
    sigset_t term;
    sigset_t previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        body();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid > 0) {
        ::setpgid(pid, pid);
    }
    return pid;
}

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int end : ends)
            if (end >= 0)
                ::close(end);
    }
    int ends[2] = {-1, -1};
};

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Every member of a running leader's group gets the signal.
TEST(ProcessGroup, ALeadersGroupGetsTheSignal)
{
    Pipe go;
    Pipe said;
    // The leader says 'r' once its member exists (a child does not inherit
    // what is pending).
    const pid_t leader = leaderOfItsGroup([&] {
        if (::fork() == 0)
            waitAndSay(go.ends[0], said.ends[1]);
        [[maybe_unused]] const ssize_t n = ::write(said.ends[1], "r", 1);
        waitAndSay(go.ends[0], said.ends[1]);
    });
    ASSERT_GT(leader, 0);
    const int pidfd = openPidfd(leader);
    ASSERT_GE(pidfd, 0);
    char byte = 0;
    ASSERT_EQ(::read(said.ends[0], &byte, 1), 1);
    EXPECT_TRUE(signalProcessGroup(pidfd, leader, SIGTERM));
    ASSERT_EQ(::write(go.ends[1], "gg", 2), 2);
    ::close(said.ends[1]);
    said.ends[1] = -1;
    std::string answers;
    while (::read(said.ends[0], &byte, 1) == 1)
        answers += byte;
    EXPECT_EQ(answers, "yy");
    ::waitpid(leader, nullptr, 0);
    ::close(pidfd);
}

// The first process of a new PID namespace, where the number the next
// process gets can be chosen: a group leader is reaped early, a process
// that takes its number leads a group of that number, and a signal to the
// first leader's group must reach nobody. The exit status says what
// happened.
enum EarlyReap { reachedNobody = 0, setUpFailed = 10, numberNotTaken = 11, stillSent = 12, takerSignalled = 13 };

int reapEarlyThenSignal()
{
    const pid_t leader = leaderOfItsGroup([] {
        for (;;)
            ::pause();
    });
    const int pidfd = leader > 0 ? openPidfd(leader) : -1;
    if (pidfd < 0)
        return setUpFailed;
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);

    // The next process gets the leader's number.
    char number[16];
    int at = sizeof number;
    for (unsigned value = static_cast<unsigned>(leader - 1); at == sizeof number || value > 0; value /= 10)
        number[--at] = static_cast<char>('0' + value % 10);
    const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (lastPid < 0 || ::write(lastPid, number + at, sizeof number - at) < 0)
        return setUpFailed;
    ::close(lastPid);
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return setUpFailed;
    const pid_t taker = leaderOfItsGroup([&] { waitAndSay(go[0], -1); });
    if (taker != leader) {
        ::kill(taker, SIGKILL);
        ::waitpid(taker, nullptr, 0);
        return numberNotTaken;
    }
    const bool sent = signalProcessGroup(pidfd, leader, SIGTERM);
    [[maybe_unused]] const ssize_t n = ::write(go[1], "g", 1);
    int status = 0;
    ::waitpid(taker, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
        return takerSignalled;
    return sent ? stillSent : reachedNobody;
}

TEST(ProcessGroup, ALeaderReapedEarlyLeavesTheProcessThatTookItsNumberAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a PID namespace";
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0)
            ::_exit(setUpFailed);
        const pid_t first = ::fork();
        if (first == 0)
            ::_exit(reapEarlyThenSignal());
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : setUpFailed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == setUpFailed)
        GTEST_SKIP() << "no PID namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), reachedNobody);
}

}  // namespace
}  // namespace tallowick
