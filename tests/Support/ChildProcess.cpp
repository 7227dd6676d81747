/*
 * Runs a program to completion with posix_spawn, writes the chosen input to it, and collects its
 * standard output and error until both close. ExecLists builds the argument and environment arrays
 * used here and by BackgroundProcess. runCli runs this build's command-line tool the same way.
 */
#include "Support/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// The process's own environment, copied into each child's list.
extern char** environ;

namespace tallowick::test {
namespace {

// A close-on-exec pipe that closes whatever ends are still open when it goes. closeEnd sets -1, so
// closing an end twice does nothing.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (fds[end] >= 0)
            ::close(fds[end]);
        fds[end] = -1;
    }
};

} // namespace

// argv[0] is the program as given. Each string vector is filled before any pointer into it is
// taken, so no later growth moves what the pointers name. Copying is deleted for the same reason.
ExecLists::ExecLists(const std::string& program, const std::vector<std::string>& extraArguments,
                     const std::vector<std::string>& extraEnvironment) {
    arguments.push_back(program);
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    for (std::string& a : arguments)
        argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    for (const std::string& extra : extraEnvironment) {
        // The name keeps its '=': "FOO=1" gives "FOO=", which removes "FOO=old" and keeps
        // "FOOBAR=x". An entry with no '=' gives an empty name, which matches every inherited
        // entry.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        environment.push_back(extra);
    }
    for (std::string& e : environment)
        envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
}

// posix_spawn does no PATH lookup, so `program` must be a path. The dup2 actions run in the child
// and put the pipe ends at 0, 1 and 2.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    ExecLists lists(program, arguments, options.extraEnvironment);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, lists.argv(), lists.envp());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    // The parent's copies of the child's ends are closed, so end of file arrives once the child's
    // own copies close.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);

    // The child may not read its input at all; never die of SIGPIPE here.
    std::signal(SIGPIPE, SIG_IGN);
    // The input goes in a single write, and its result is not checked.
    if (!options.input.empty())
        (void)!::write(in.fds[1], options.input.data(), options.input.size());
    // Closing the write end gives the child end of file on its input.
    in.closeEnd(1);

    ChildResult result;
    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Polls until both streams reach end of file or an error. POLLHUP counts as readable, so a
    // closed pipe's read returns 0 and closes the entry.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A negative fd makes poll skip the entry.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int wstatus = 0;
    // Blocks until the child is reaped, retrying after a signal.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

// Always the tool inside this build tree.
std::string cliPath() { return std::string(TALLOWICK_BINARY_DIR) + "/tallowick_cli/tallowick-cli"; }

// Throws before spawning when the tool is not built or not executable.
ChildResult runCli(const std::vector<std::string>& arguments, const ChildOptions& options) {
    if (::access(cliPath().c_str(), X_OK) != 0)
        throw std::runtime_error("build the tallowick-cli target first: " + cliPath());
    return runChild(cliPath(), arguments, options);
}

} // namespace tallowick::test
