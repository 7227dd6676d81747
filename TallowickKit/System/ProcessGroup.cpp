#include "TallowickKit/System/ProcessGroup.hpp"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

namespace tallowick {

namespace {

long sendThroughPidfd(int pidfd, int signal, unsigned flags)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags);
}

// With SIGCHLD ignored (or SA_NOCLDWAIT) an ended child is reaped by the
// kernel at once, so a leader seen unreaped can be gone the next moment.
bool childrenReapThemselves()
{
    struct sigaction current {};
    return ::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
           (current.sa_flags & SA_NOCLDWAIT) != 0;
}

}  // namespace

bool signalProcessGroup(int leaderPidfd, pid_t leader, int signal)
{
    if (leader <= 0) {
        return false;
    }
    if (leaderPidfd >= 0) {
        if (sendThroughPidfd(leaderPidfd, signal, PIDFD_SIGNAL_PROCESS_GROUP) == 0) {
            return true;
        }
        if (errno != EINVAL) {
            return false;  // nobody is left in the group
        }
    }
    // A kernel without group signals through a pidfd, or no pidfd.
    siginfo_t info{};
    const int found = leaderPidfd >= 0
                          ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(leaderPidfd), &info,
                                     WEXITED | WNOHANG | WNOWAIT)
                          : ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT);
    if (found == 0 && !childrenReapThemselves()) {
        return ::kill(-leader, signal) == 0;
    }
    return leaderPidfd >= 0 && sendThroughPidfd(leaderPidfd, signal, 0) == 0;
}

}  // namespace tallowick
