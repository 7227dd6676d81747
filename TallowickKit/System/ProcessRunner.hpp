#pragma once

#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/System/ProcessConfinement.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowick {

// What a finished program left behind.
struct ProcessOutput {
    // The exit code after a normal exit, the signal number when a signal
    // ended the program.
    std::int32_t status = 0;
    // The first ProcessRunner::outputLimit bytes of each stream, as UTF-8
    // with every invalid sequence replaced by U+FFFD.
    std::string stdout;
    std::string stderr;
    // True when the time limit fired while the program was still running.
    bool timedOut = false;

    bool operator==(const ProcessOutput&) const = default;
};

// The program could not be started: "Failed to launch: <path>: <reason>".
class ProcessRunnerError : public Error {
public:
    enum class Kind { launchFailed };

    static ProcessRunnerError launchFailed(std::string detail)
    {
        return ProcessRunnerError(Kind::launchFailed, std::move(detail));
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    ProcessRunnerError(Kind kind, std::string detail)
        : Error("Failed to launch: ", detail), kind_(kind), detail_(std::move(detail))
    {
    }

    Kind kind_;
    std::string detail_;
};

// Keeps the first outputLimit bytes of a program's standard output and
// standard error; later bytes are read (so the program never stalls on a full
// pipe) and dropped.
class OutputCollector {
public:
    void append(std::string_view bytes, bool err);
    // Both streams decoded as UTF-8, standard output first.
    std::pair<std::string, std::string> strings() const;

private:
    mutable std::mutex lock;
    std::string out;
    std::string err;
};

// `bytes` as valid UTF-8: each maximal invalid subpart (a cut multi-byte
// character included) becomes one U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// The delays of a run after its time limit and after its end; tests shorten
// them.
struct ProcessRunnerTiming {
    // From the terminate signal to the kill signal.
    std::chrono::nanoseconds killDelay = std::chrono::seconds(5);
    // How long the pipes are still read after the program has ended.
    std::chrono::nanoseconds drainDelay = std::chrono::seconds(1);

    bool operator==(const ProcessRunnerTiming&) const = default;
};

// Runs external programs to their end with a time limit. Not instantiable.
//
// The program starts in a process group of its own, with standard input from
// /dev/null, both output streams in pipes, default signal dispositions, an
// empty signal mask and no descriptors but 0, 1 and 2 (and those the caller
// passes on). When the time limit
// passes while it runs, the whole group gets SIGTERM, and SIGKILL
// `killDelay` later. A program that ends in time gets its result at once, but
// what it left running in its group is still ended that way when the limit
// passes, so a script's background children never outlive the limit. The
// program and its group are signalled through the program's pidfd
// (System/ProcessGroup.hpp), so no signal can hit a recycled process id.
//
// The caller awaits the result on its own executor; no thread blocks while
// the program runs. After the program ends its pipes are read to their end,
// but for at most `drainDelay`, because a descendant may hold them open.
//
// A confined program that is the first process of a PID namespace takes
// from outside that namespace only the signals it handles, and SIGKILL: one
// without a SIGTERM handler ends with the kill step. When it ends, whatever
// it left behind has ended too, before its end is seen here.
struct ProcessRunner {
    ProcessRunner() = delete;

    static constexpr std::size_t outputLimit = 65536;

    using Timing = ProcessRunnerTiming;

    // Starts `executable` (a path; no search of PATH) with `arguments` (not
    // including the program name). A given environment is the child's whole
    // environment; none means the caller's own. `timeout` is in seconds;
    // negative or NaN counts as 0, and a huge one is capped at ten years.
    // Throws ProcessRunnerError when the program cannot be started; a
    // non-zero status or a time-out is no failure.
    //
    // `passedDescriptors` are handed to the program as descriptors 3, 4, ...
    // in their order (a request to read, a file to write into); they stay
    // the caller's, who keeps them open until the run has finished.
    //
    // A `confinement` starts the program as another user, under limits and
    // where possible in a PID namespace of its own (System/ProcessConfinement.hpp);
    // a step of it that fails is a launch failure.
    static asio::awaitable<ProcessOutput> run(std::string executable, std::vector<std::string> arguments,
                                              std::optional<std::map<std::string, std::string>> environment,
                                              double timeout, Timing timing = {},
                                              std::vector<int> passedDescriptors = {},
                                              std::optional<ProcessConfinement> confinement = std::nullopt);
};

}  // namespace tallowick
