#include "tallowick_cli/ForegroundProgram.hpp"

#include "TallowickKit/System/ProcessRunner.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tallowick::cli {
namespace {

// The child the forwarding handler signals; 0 while there is none. A signal
// that comes before the child exists is kept and passed on once it does.
volatile sig_atomic_t foregroundChild = 0;
volatile sig_atomic_t pendingSignal = 0;

void forwardSignal(int signal) {
    if (pid_t child = foregroundChild; child > 0)
        ::kill(child, signal);
    else
        pendingSignal = signal;
}

// Sets the tool's dispositions for the child's lifetime and restores them.
class SignalScope {
public:
    SignalScope() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        struct sigaction forward {};
        forward.sa_handler = forwardSignal;
        ::sigemptyset(&forward.sa_mask);
        ::sigaction(SIGINT, &ignore, &saved_[0]);
        ::sigaction(SIGQUIT, &ignore, &saved_[1]);
        ::sigaction(SIGTERM, &forward, &saved_[2]);
        ::sigaction(SIGHUP, &forward, &saved_[3]);
    }
    ~SignalScope() {
        foregroundChild = 0;
        pendingSignal = 0;
        ::sigaction(SIGINT, &saved_[0], nullptr);
        ::sigaction(SIGQUIT, &saved_[1], nullptr);
        ::sigaction(SIGTERM, &saved_[2], nullptr);
        ::sigaction(SIGHUP, &saved_[3], nullptr);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

private:
    struct sigaction saved_[4] {};
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        // The child starts with every signal at its default and none blocked,
        // whatever the tool ignores while it waits.
        sigset_t all;
        ::sigfillset(&all);
        sigset_t none;
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace

int runForeground(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    SignalScope signals;
    pid_t child = -1;
    // The child inherits the standard streams as they are: no file actions.
    if (int error = ::posix_spawn(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ))
        throw ProcessRunnerError::launchFailed(program + ": " + std::strerror(error));
    foregroundChild = child;
    if (int signal = pendingSignal)
        ::kill(child, signal);
    // Forwarding stops before the child is reaped: its number may pass to
    // another process the moment it is.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    foregroundChild = 0;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            break;
    }
    return status;
}

} // namespace tallowick::cli
