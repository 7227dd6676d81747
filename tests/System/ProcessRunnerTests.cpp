#include "TallowickKit/System/ProcessRunner.hpp"

#include "Support/Polling.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace tallowick {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

// Short delays so no test waits through the production five seconds.
constexpr ProcessRunner::Timing fast{300ms, 300ms};

struct Outcome {
    std::optional<ProcessOutput> output;
    std::exception_ptr failure;
};

// Runs one program on a fresh io_context; run() returns only when the run
// and its delayed steps are all done.
Outcome runToEnd(std::string executable, std::vector<std::string> arguments,
                 std::optional<Environment> environment = std::nullopt, double timeout = 30,
                 ProcessRunner::Timing timing = fast, std::vector<int> passed = {},
                 std::optional<ProcessConfinement> confinement = std::nullopt)
{
    asio::io_context context;
    Outcome outcome;
    asio::co_spawn(context,
                   ProcessRunner::run(std::move(executable), std::move(arguments), std::move(environment),
                                      timeout, timing, std::move(passed), std::move(confinement)),
                   [&](std::exception_ptr failure, ProcessOutput output) {
                       outcome.failure = failure;
                       if (!failure) {
                           outcome.output = std::move(output);
                       }
                   });
    context.run();
    return outcome;
}

ProcessOutput shell(const std::string& script, double timeout = 30, ProcessRunner::Timing timing = fast)
{
    Outcome outcome = runToEnd("/bin/sh", {"-c", script}, std::nullopt, timeout, timing);
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
    return *outcome.output;
}

// Gone, or a zombie nobody has reaped yet (the container's init may not).
bool isGone(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) {
            return true;
        }
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t firstLineAsPid(const std::string& text)
{
    return static_cast<pid_t>(std::atoi(text.c_str()));
}

TEST(ProcessRunner, KeepsExactlyTheFirst65536BytesOfEachStream)
{
    const ProcessOutput output = shell("head -c 100000 /dev/zero | tr '\\0' a; "
                                       "head -c 100000 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(output.stdout, std::string(65536, 'a'));
    EXPECT_EQ(output.stderr, std::string(65536, 'b'));
    EXPECT_EQ(output.status, 0);
    EXPECT_FALSE(output.timedOut);
}

TEST(ProcessRunner, ReportsTheExitStatusOfAQuietProgram)
{
    EXPECT_EQ(shell("exit 3"), (ProcessOutput{3, "", "", false}));
}

TEST(ProcessRunner, PassesArgumentsAsTheyAreWithoutAShell)
{
    const Outcome outcome = runToEnd("/bin/echo", {"a b", "$HOME", "*"});
    ASSERT_TRUE(outcome.output);
    EXPECT_EQ(outcome.output->stdout, "a b $HOME *\n");
}

TEST(ProcessRunner, OutputWrittenJustBeforeTheEndIsKept)
{
    EXPECT_EQ(shell("printf start; sleep 0.1; printf end; printf err >&2").stdout, "startend");
}

TEST(ProcessRunner, StandardInputIsTheNullDevice)
{
    const Outcome outcome = runToEnd("/bin/cat", {});
    ASSERT_TRUE(outcome.output);
    EXPECT_EQ(outcome.output->stdout, "");
    EXPECT_EQ(outcome.output->status, 0);
}

TEST(ProcessRunner, InvalidUTF8IsReplacedNotRefused)
{
    EXPECT_EQ(shell("printf '\\377ok\\342\\202'").stdout, "\uFFFDok\uFFFD");
}

TEST(ProcessRunner, AGivenEnvironmentReplacesTheCallersWhole)
{
    setenv("TALLOWICK_RUNNER_PROBE", "inherited", 1);
    struct Case {
        const char* what;
        std::optional<Environment> environment;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty environment has no variables at all", Environment{}, ""},
        {"names that cannot be variables are left out", Environment{{"A", "1"}, {"B=C", "x"}, {"", "y"}}, "A=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = runToEnd("/usr/bin/env", {}, c.environment);
        ASSERT_TRUE(outcome.output);
        EXPECT_EQ(outcome.output->stdout, c.expected);
    }
    const Outcome inherited = runToEnd("/usr/bin/env", {});
    ASSERT_TRUE(inherited.output);
    EXPECT_NE(inherited.output->stdout.find("TALLOWICK_RUNNER_PROBE=inherited\n"), std::string::npos);
    unsetenv("TALLOWICK_RUNNER_PROBE");
}

TEST(ProcessRunner, AProgramThatCannotStartFailsWithItsPath)
{
    char file[] = "/tmp/not-executable-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/program", "Failed to launch: /nonexistent/program: No such file or directory"},
        {file, std::string("Failed to launch: ") + file + ": Permission denied"},
        {"/tmp", "Failed to launch: /tmp: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome outcome = runToEnd(c.path, {});
        ASSERT_TRUE(outcome.failure);
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const ProcessRunnerError& e) {
            EXPECT_EQ(e.kind(), ProcessRunnerError::Kind::launchFailed);
            EXPECT_EQ(e.what(), c.message);
        }
    }
    ::unlink(file);
}

TEST(ProcessRunner, AProgramEndedByTheLimitReportsSignal15)
{
    const ProcessOutput output = shell("sleep 30", 0.2);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.status, 15);
}

TEST(ProcessRunner, ALimitOfZeroTerminatesAtOnce)
{
    for (double limit : {0.0, -5.0, std::nan("")}) {
        SCOPED_TRACE(limit);
        const ProcessOutput output = shell("sleep 30", limit);
        EXPECT_TRUE(output.timedOut);
        EXPECT_EQ(output.status, 15);
    }
}

TEST(ProcessRunner, AProgramThatCatchesTheTerminateKeepsItsOwnStatus)
{
    const ProcessOutput output = shell("trap 'exit 7' TERM; sleep 30 & wait", 0.2);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.status, 7);
}

TEST(ProcessRunner, AProgramThatIgnoresTheTerminateIsKilled)
{
    const ProcessOutput output = shell("trap '' TERM; while :; do sleep 0.05; done", 0.2);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.status, 9);
}

TEST(ProcessRunner, TheKillComesFiveSecondsAfterTheLimitByDefault)
{
    EXPECT_EQ(ProcessRunner::Timing{}.killDelay, 5s);
    EXPECT_EQ(ProcessRunner::outputLimit, 65536u);
}

// Background children are in the program's group, so the limit ends them
// too, even one that ignores the terminate signal.
TEST(ProcessRunner, BackgroundChildrenDoNotOutliveTheLimit)
{
    const ProcessOutput plain = shell("sleep 30 & echo $!; wait", 0.2);
    EXPECT_TRUE(plain.timedOut);
    EXPECT_TRUE(isGone(firstLineAsPid(plain.stdout)));

    const ProcessOutput stubborn = shell("(trap '' TERM; exec sleep 30) & echo $!; wait", 0.2);
    EXPECT_TRUE(stubborn.timedOut);
    EXPECT_EQ(stubborn.status, 15);
    EXPECT_TRUE(isGone(firstLineAsPid(stubborn.stdout)));
}

// A child started by a script keeps the output pipe open; the result still
// comes soon after the script ends, while the child runs, and the child is
// ended once the limit passes.
TEST(ProcessRunner, ChildrenLeftByAProgramThatEndsInTimeAreEndedAtTheLimit)
{
    for (const char* script : {"sleep 30 & echo $!", "(trap '' TERM; exec sleep 30) & echo $!"}) {
        SCOPED_TRACE(script);
        asio::io_context context;
        std::optional<ProcessOutput> output;
        bool aliveAtResult = false;
        asio::co_spawn(context, ProcessRunner::run("/bin/sh", {"-c", script}, std::nullopt, 2, fast),
                       [&](std::exception_ptr failure, ProcessOutput result) {
                           ASSERT_FALSE(failure);
                           aliveAtResult = ::kill(firstLineAsPid(result.stdout), 0) == 0;
                           output = std::move(result);
                       });
        context.run();
        ASSERT_TRUE(output);
        EXPECT_FALSE(output->timedOut);
        EXPECT_EQ(output->status, 0);
        const pid_t child = firstLineAsPid(output->stdout);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(aliveAtResult);
        EXPECT_TRUE(isGone(child));
    }
}

TEST(ProcessRunner, AHugeLimitNeitherOverflowsNorKeepsTheCallerWaiting)
{
    for (double limit : {1e300, std::numeric_limits<double>::infinity(), 9.3e9}) {
        SCOPED_TRACE(limit);
        const ProcessOutput output = shell("echo ok", limit);
        EXPECT_EQ(output.stdout, "ok\n");
        EXPECT_FALSE(output.timedOut);
    }
}

// The caller's ignored and blocked signals must not reach the program, or a
// script could never be ended by SIGTERM.
TEST(ProcessRunner, TheProgramStartsWithDefaultSignalsAndAnEmptyMask)
{
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    sigset_t blocked;
    sigset_t oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    const Outcome outcome = runToEnd("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    const ProcessOutput timed = shell("sleep 30", 0.1);

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGTERM, &previous, nullptr);

    ASSERT_TRUE(outcome.output);
    unsigned long long blockedMask = 1;
    unsigned long long ignoredMask = 1;
    ASSERT_EQ(std::sscanf(outcome.output->stdout.c_str(), "SigBlk: %llx SigIgn: %llx", &blockedMask, &ignoredMask), 2)
        << outcome.output->stdout;
    EXPECT_EQ(blockedMask, 0u);
    // glibc keeps its two internal real-time signals (32 and 33) ignored
    // across posix_spawn; the new program's C library takes them over.
    EXPECT_EQ(ignoredMask & ~0x180000000ull, 0u);
    EXPECT_EQ(timed.status, 15);
}

// With SIGCHLD ignored the kernel reaps children itself; the run must still
// end, with a status that says it is unknown, instead of spinning. A program
// that ends before it can be followed is gone before its runner looks: it
// ran, so that is no failure to launch either (repeated, so a busy machine
// shows both orders).
TEST(ProcessRunner, AStatusReapedByOthersIsReportedAsUnknown)
{
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        ProcessOutput output;
        EXPECT_NO_THROW(output = shell("echo before; exit 3"));
        EXPECT_EQ(output.status, -1);
        EXPECT_EQ(output.stdout, "before\n");
        EXPECT_FALSE(output.timedOut);
    }
    sigaction(SIGCHLD, &previous, nullptr);
}

TEST(ProcessRunner, TheProgramGetsNoDescriptorsBeyondTheStandardThree)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 200), 200);
    const ProcessOutput output = shell("ls /proc/$$/fd");
    ::close(200);
    ::close(leaked);
    EXPECT_EQ(output.stdout, "0\n1\n2\n");
}

TEST(ProcessRunner, PassedDescriptorsArriveAsThreeAndFourAndNothingElse)
{
    // A request to read (3) and a file to write the answer into (4), both
    // close-on-exec here as every descriptor of the daemon is.
    char requestName[] = "/tmp/tallowick-passed-XXXXXX";
    const int request = ::mkostemp(requestName, O_CLOEXEC);
    ASSERT_GE(request, 0);
    ::unlink(requestName);
    ASSERT_EQ(::write(request, "ping", 4), 4);
    ASSERT_EQ(::lseek(request, 0, SEEK_SET), 0);
    char answerName[] = "/tmp/tallowick-passed-XXXXXX";
    const int answer = ::mkostemp(answerName, O_CLOEXEC);
    ASSERT_GE(answer, 0);
    ::unlink(answerName);

    asio::io_context context;
    auto result = asio::co_spawn(context,
                                 ProcessRunner::run("/bin/sh", {"-c", "ls /proc/$$/fd; cat <&3 >&4; echo pong >&4"},
                                                    std::nullopt, 30, fast, {request, answer}),
                                 asio::use_future);
    context.run();
    const ProcessOutput output = result.get();
    EXPECT_EQ(output.stdout, "0\n1\n2\n3\n4\n");
    EXPECT_EQ(output.status, 0);

    // The caller's descriptors are still its own, sharing the offset the
    // program moved.
    char written[16] = {};
    EXPECT_EQ(::pread(answer, written, sizeof written - 1, 0), 9);
    EXPECT_STREQ(written, "pingpong\n");
    EXPECT_EQ(::fcntl(request, F_GETFD), FD_CLOEXEC);
    ::close(request);
    ::close(answer);
}

TEST(ProcessRunner, ManyRunsMayBeInFlightAtOnce)
{
    asio::thread_pool pool(4);
    std::vector<std::future<ProcessOutput>> results;
    for (int i = 0; i < 16; ++i) {
        results.push_back(asio::co_spawn(
            pool, ProcessRunner::run("/bin/sh", {"-c", "echo $0; echo $0 >&2", std::to_string(i)}, std::nullopt, 30, fast),
            asio::use_future));
    }
    for (int i = 0; i < 16; ++i) {
        const ProcessOutput output = results[static_cast<size_t>(i)].get();
        EXPECT_EQ(output.stdout, std::to_string(i) + "\n");
        EXPECT_EQ(output.stderr, std::to_string(i) + "\n");
    }
    pool.join();
}

// MARK: - Confined programs

ProcessOutput confined(const std::string& script, const ProcessConfinement& confinement, double timeout = 30,
                       std::vector<int> passed = {})
{
    Outcome outcome = runToEnd("/bin/sh", {"-c", script}, std::nullopt, timeout, fast, std::move(passed), confinement);
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
    return *outcome.output;
}

std::string ownPidNamespace()
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/ns/pid", ignored).string();
}

// The processes alive now (zombies do not count) whose whole command line
// is `words` joined by blanks.
std::vector<pid_t> processesRunning(const std::string& words)
{
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream in(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const std::size_t close = stat.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (line == words + " " && !zombie)
            found.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
    return found;
}

// Limits hold as soft and hard limit, so the program cannot raise them; no
// exec can gain rights; the working folder is "/"; and of the caller's
// descriptors only the passed ones arrive.
TEST(ProcessRunner, AConfinedProgramRunsUnderItsLimitsWithoutNewPrivilegesInTheRootFolder)
{
    ProcessConfinement confinement;
    confinement.limits = {{RLIMIT_FSIZE, 1001}, {RLIMIT_NOFILE, 64}, {RLIMIT_CORE, 0}};
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 200), 200);
    const int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const ProcessOutput output = confined(
        "cat /proc/self/limits; grep NoNewPrivs /proc/self/status; pwd; ls /proc/self/fd", confinement, 30, {passed});
    ::close(200);
    ::close(leaked);
    ::close(passed);
    EXPECT_EQ(output.status, 0) << output.stderr;
    EXPECT_THAT(output.stdout, ::testing::ContainsRegex("Max file size +1001 +1001 +bytes"));
    EXPECT_THAT(output.stdout, ::testing::ContainsRegex("Max open files +64 +64 +files"));
    EXPECT_THAT(output.stdout, ::testing::ContainsRegex("Max core file size +0 +0 +bytes"));
    EXPECT_THAT(output.stdout, ::testing::HasSubstr("NoNewPrivs:\t1\n"));
    // After the folder, ls's own listing: 0 to 2, the passed 3, its own 4.
    EXPECT_THAT(output.stdout, ::testing::EndsWith("\n/\n0\n1\n2\n3\n4\n"));
}

TEST(ProcessRunner, AConfinedProgramThatCannotStartFailsWithThePathAndTheStep)
{
    ProcessConfinement badLimit;
    badLimit.limits = {{9999, 1}};
    const struct {
        const char* what;
        std::string executable;
        ProcessConfinement confinement;
        std::string description;
    } cases[] = {
        {"missing", "/nonexistent/program", {}, "Failed to launch: /nonexistent/program: No such file or directory"},
        {"not executable", "/etc/passwd", {}, "Failed to launch: /etc/passwd: Permission denied"},
        {"an unknown limit", "/bin/true", badLimit,
         "Failed to launch: /bin/true: cannot set its resource limits: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = runToEnd(c.executable, {}, std::nullopt, 30, fast, {}, c.confinement);
        ASSERT_TRUE(outcome.failure);
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const ProcessRunnerError& error) {
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }
}

TEST(ProcessRunner, AConfinedProgramRunsAsItsUserWithoutSupplementaryGroups)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a program as another user";
    }
    ProcessConfinement confinement;
    confinement.user = ProcessConfinement::User{65534, 65533};
    const ProcessOutput output = confined("id -u; id -g; id -G; grep NoNewPrivs /proc/self/status", confinement);
    EXPECT_EQ(output.status, 0) << output.stderr;
    EXPECT_EQ(output.stdout, "65534\n65533\n65533\nNoNewPrivs:\t1\n");
}

// A child that left the program's process group and session is still in
// its PID namespace, and the kernel ends it with the program: it is gone
// before the result is in.
TEST(ProcessRunner, NothingAConfinedProgramStartsOutlivesIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: only root gives a program a PID namespace of its own";
    }
    const std::string straggler = "sleep 1000." + std::to_string(::getpid());
    const ProcessOutput output =
        confined("setsid " + straggler + " & until pgrep -x -f '" + straggler +
                     "' >/dev/null; do :; done; readlink /proc/self/ns/pid",
                 ProcessConfinement{});
    EXPECT_EQ(output.status, 0) << output.stderr;
    if (output.stdout == ownPidNamespace() + "\n") {
        for (const pid_t left : processesRunning(straggler))
            ::kill(left, SIGKILL);
        GTEST_SKIP() << "no PID namespace could be made here";
    }
    const std::vector<pid_t> left = processesRunning(straggler);
    EXPECT_TRUE(left.empty());
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
}

// A caller that dies takes the program with it: the kernel sends SIGKILL
// when the thread that started it ends, which no follow-up of ours could do.
TEST(ProcessRunner, AConfinedProgramEndsWithTheThreadThatStartedIt)
{
    const std::string seconds = "1000." + std::to_string(::getpid());
    asio::io_context context;
    asio::co_spawn(context, ProcessRunner::run("/bin/sleep", {seconds}, std::nullopt, 600, fast, {}, ProcessConfinement{}),
                   [](std::exception_ptr, ProcessOutput) {});
    std::thread starter([&] { context.run(); });
    ASSERT_TRUE(test::waitUntil([&] { return !processesRunning("/bin/sleep " + seconds).empty(); }));
    // The run is left unfinished: its own clean-up would end the program
    // too, but only when the loop is destroyed, after the check.
    context.stop();
    starter.join();
    EXPECT_TRUE(test::waitUntil([&] { return processesRunning("/bin/sleep " + seconds).empty(); }));
}

// Alone in its namespace, a program without a SIGTERM handler does not see
// the terminate signal from outside: the kill step ends it.
TEST(ProcessRunner, AConfinedProgramAloneInItsNamespaceEndsWithTheKillStep)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: only root gives a program a PID namespace of its own";
    }
    const Outcome outcome = runToEnd("/bin/sleep", {"30"}, std::nullopt, 0.1, fast, {}, ProcessConfinement{});
    ASSERT_TRUE(outcome.output);
    EXPECT_TRUE(outcome.output->timedOut);
    EXPECT_EQ(outcome.output->status, 9);
}

TEST(OutputCollector, KeepsTheFirstBytesAcrossAppends)
{
    OutputCollector collector;
    collector.append(std::string(65000, 'x'), false);
    collector.append("", false);
    collector.append(std::string(1000, 'y'), false);
    collector.append("late", false);
    collector.append("e", true);
    const auto [out, err] = collector.strings();
    EXPECT_EQ(out, std::string(65000, 'x') + std::string(536, 'y'));
    EXPECT_EQ(err, "e");
}

TEST(DecodeUTF8Lossy, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"valid text is kept", "a\u00E9\u20AC\U0001F600", "a\u00E9\u20AC\U0001F600"},
        {"a cut four-byte character is one replacement", "ok\xF0\x9F\x98", "ok\uFFFD"},
        {"a stray continuation byte", "\x80z", "\uFFFDz"},
        {"an overlong form is two", "\xC0\x80", "\uFFFD\uFFFD"},
        {"a surrogate is three", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"an interrupted sequence keeps the next character", "\xE2\x82z", "\uFFFDz"},
        {"a NUL byte is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeUTF8Lossy(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace tallowick
