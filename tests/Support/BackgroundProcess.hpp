#pragma once

// A helper program that runs beside a test (a bus, a display server, a fake
// service): started in its own process group, ended with its group when the
// object goes, and signalled by the kernel (killed, unless it asks for
// another signal) should the test program die first.
//
//     BackgroundProcess bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
//     std::optional<std::string> address = bus.readLine(std::chrono::seconds(30));

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

class BackgroundProcess {
public:
    struct Options {
        std::vector<std::string> extraEnvironment;  // "NAME=value", added to ours
        bool showErrors = false;                    // its standard error goes to ours, else nowhere
        // What it gets when the thread that started it ends (the test ending
        // or crashing without stopping it): a program that starts others of
        // its own and ends them as it ends wants SIGTERM.
        int deathSignal = SIGKILL;
    };

    // Starts `program` (looked up in PATH when it has no slash) with a pipe
    // on its standard input and output. Throws std::runtime_error when it
    // cannot be started.
    BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                      const Options& options);
    BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments)
        : BackgroundProcess(program, arguments, Options{}) {}
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line it writes, without the line feed; none when it ends or
    // the time passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Writes one line to its standard input; false when it is gone.
    bool writeLine(const std::string& line);

    // Sends `signal` to it alone (not its group), through a handle that
    // cannot name another process; false once it is gone.
    bool signal(int signal);

    // Sends `signal` to its process group and waits for it; its exit status,
    // or 128 + the signal that ended it. Later calls return the same.
    int stop(int signal = 15);

    // Waits for it to end by itself; none when the time passes first.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);

    // Whether it has not ended yet.
    bool running();

private:
    bool reap(int flags);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// The first program of that name in PATH; the name itself when none is found
// or it has a slash.
std::string findProgram(const std::string& name);

} // namespace tallowick::test
