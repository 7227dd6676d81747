#pragma once

// Signalling a child's process group through the child's pidfd, so that a
// group whose processes have all gone can never name another one: its
// number may have passed to an unrelated process (another program's group,
// a daemon) the moment its last member was reaped.
//
//     UniqueFd leader(pidfd_open(child, 0));      // before anyone can reap it
//     signalProcessGroup(leader.get(), child, SIGTERM);

#include <sys/types.h>

namespace tallowick {

// Sends `signal` to the process group that the process of `leaderPidfd`
// leads (`leader` is its pid) and returns whether anyone got it.
//
// From Linux 6.9 the kernel signals the group through the pidfd itself: the
// group is reached while any member lives, whether or not the leader was
// reaped, and nobody once the last member is gone. Older kernels only take
// a group's number, which is used only while the leader is provably not
// reaped (still found by waitid(P_PIDFD, ..., WNOWAIT), with SIGCHLD not
// ignored, so the kernel cannot reap it meanwhile); otherwise only the
// leader gets the signal, through its pidfd. A leader whose pidfd could
// not be opened (-1) is signalled that way too, by its number, only while
// unreaped. The caller must be the leader's parent and reap it only
// through its own pid, never with a waitpid(-1).
bool signalProcessGroup(int leaderPidfd, pid_t leader, int signal);

}  // namespace tallowick
