#pragma once

// How the process runner starts a program it does not trust with the
// caller's rights (the HTTPS helper, which reads whatever a server sends),
// so that it can touch little and nothing of it outlives its run:
//
//   - as another user and that user's group, without supplementary groups
//     (only a caller running as root can change them);
//   - under resource limits, set as soft and hard limit alike, so that the
//     program cannot raise them again;
//   - with no-new-privileges, so no later exec gains rights, and SIGKILL
//     when the thread that started it ends (the caller died);
//   - in "/" as its working folder;
//   - as the first process of a PID namespace of its own where the system
//     allows one (root): when it ends, the kernel ends every process it left
//     behind before its end can be seen, setsid() or not. Elsewhere its
//     process group is all the runner can reach.
//
//     ProcessConfinement confinement;
//     confinement.user = ProcessConfinement::User{uid, gid};
//     confinement.limits = {{RLIMIT_FSIZE, maxBytes + 1}, {RLIMIT_CORE, 0}};
//     auto output = co_await ProcessRunner::run(program, {}, environment, 30, {}, {fd}, confinement);

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tallowick {

struct ProcessConfinement {
    struct User {
        uid_t uid = 0;
        gid_t gid = 0;
        bool operator==(const User&) const = default;
    };
    struct Limit {
        int resource = 0;  // RLIMIT_…
        rlim_t value = 0;
        bool operator==(const Limit&) const = default;
    };

    // The user the program runs as; none: the caller's own.
    std::optional<User> user;
    std::vector<Limit> limits;

    bool operator==(const ProcessConfinement&) const = default;
};

namespace detail {

// What the process runner has ready for the child: its standard output and
// error pipes, the descriptors it passes on as 3, 4, … (copies numbered
// `firstFree` or higher), and everything from `firstFree` up to close.
struct ChildDescriptors {
    int out = -1;
    int err = -1;
    std::vector<int> passed;
    int firstFree = 3;
};

// Starts `executable` confined as above, with standard input from the null
// device, default signal dispositions, an empty signal mask and a process
// group of its own; returns its process id once it has been executed.
// Raises ProcessRunnerError::launchFailed when it cannot be (the text names
// the step that failed, or is only the system's text when the exec itself
// failed). `argv` and `envp` are complete, null-terminated lists.
pid_t startConfined(const std::string& executable, char* const* argv, char* const* envp,
                    const ChildDescriptors& descriptors, const ProcessConfinement& confinement);

}  // namespace detail

}  // namespace tallowick
