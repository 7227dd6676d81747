#include "tallowickd/ScriptRunner.hpp"
#include "tallowickd/ScriptUnits.hpp"

#include "Support/FakeSystemd.hpp"
#include "Support/Namespaces.hpp"
#include "Support/Polling.hpp"
#include "Support/RecordingLog.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>

using namespace tallowick;
using tallowick::testing::RecordingLog;

namespace {

namespace fs = std::filesystem;

// Root scripts are judged by who owns every directory above them, so each
// case runs in a child with a private, root-owned 0755 /tmp.
std::string inPrivateTmp(const std::function<std::string()>& check)
{
    // The lambda's string is all that comes back out of the private mounts, so every observation a
    // case makes must be folded into it; the assertions run afterwards, on that text.
    const auto out = tallowick::testing::runInPrivateMounts([&] {
        if (!tallowick::testing::privateTmp())
            return std::string("no private /tmp");
        ::unsetenv("TALLOWICK_DEV");
        return check();
    });
    // An empty result means the private mounts could not be made; "SKIP" is the marker that
    // SKIP_WITHOUT_NAMESPACES looks for.
    if (!out)
        return "SKIP";
    return *out;
}

// Creates any missing parent directories and truncates the file; the mode is applied after
// writing, so it does not depend on the process's umask.
void writeFile(const fs::path& file, const std::string& text, mode_t mode)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

// Runs one awaitable to its end on an io_context of its own, blocking the caller, and hands back
// its value or rethrows what it threw.
template <class T>
T await(asio::awaitable<T> work)
{
    asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    // The value is kept only when no exception came, so `result` is read below only after
    // `failure` was checked.
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error)
            result.emplace(std::move(value));
    });
    // Returns once the coroutine and all work it queued on this context are done.
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// How root scripts run: as children of the daemon (development mode, no
// systemd), or as units of their own that a stand-in of systemd starts.
// Every case below holds for both.
enum class Mode { children, units };

// Gives each parameterized case a readable suffix, so every TEST_P appears twice, as
// .../AsChildren and .../AsUnits.
std::string modeName(const ::testing::TestParamInfo<Mode>& info)
{
    return info.param == Mode::children ? "AsChildren" : "AsUnits";
}

// A runner of the mode, with what it needs: for units, a stand-in of
// systemd started in the case's private mounts, where the helper it starts
// sees the same /tmp.
struct Runner {
    std::unique_ptr<test::FakeSystemd> systemd;
    ScriptRunner runner;
};

// The log must outlive the returned runner, which holds a pointer to it; every caller declares its
// RecordingLog before the Runner.
Runner runnerWith(RecordingLog& log, Mode mode)
{
    Paths paths{"/tmp/data", "/tmp/data/ManagedPreferences", std::nullopt};
    fs::create_directories("/tmp/data");
    // Short kill and drain delays keep the time-limit case near its one-second limit rather than
    // waiting on the runner's longer defaults.
    Runner made{nullptr, ScriptRunner{paths, &log.log(), {}}};
    made.runner.timing.killDelay = std::chrono::milliseconds(200);
    made.runner.timing.drainDelay = std::chrono::milliseconds(200);
    // A refused start is tried again at once, not after 10 and 60 s.
    made.runner.startRetrySeconds = {0, 0};
    // Only units mode sets `runner.units`; the run folders go under /tmp/data/Units, which
    // `runFolder` and the cases below inspect.
    if (mode == Mode::units) {
        made.systemd = std::make_unique<test::FakeSystemd>();
        if (!made.systemd->ok())
            throw std::runtime_error("no stand-in of systemd: " + made.systemd->failure());
        made.runner.units = std::make_shared<ScriptUnits>(ScriptUnits::Options{
            paths.root / "Units", TALLOWICK_BINARY_DIR "/libexec/tallowick/tallowick-run", made.systemd->address()});
    }
    return made;
}

// A script that names a file on disk, as opposed to one with inline `content`.
Script pathScript(const std::string& id, const std::string& path)
{
    Script script;
    script.id = id;
    script.path = path;
    return script;
}

// Flattens a run into text: "status N", " timed out" when the limit ended it, a newline, then
// stdout; an exception becomes "error: " and its message. For example, "exit 2" with no output
// gives "status 2\n". The run ID "RUN-1" and workflow "wf" are the ones the adoption cases later
// query.
std::string outcome(const ScriptRunner& runner, Script script, std::map<std::string, std::string> environment = {})
{
    try {
        ProcessOutput out = await(runner.run(std::move(script), std::move(environment), "RUN-1", "wf"));
        return "status " + std::to_string(out.status) + (out.timedOut ? " timed out" : "") + "\n" + out.stdout;
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

// Has to be used in the test body, outside the lambda, because GTEST_SKIP returns from the
// function it is written in; the unbraced `if` makes it a statement of its own.
#define SKIP_WITHOUT_NAMESPACES(text) \
    if ((text) == "SKIP")             \
    GTEST_SKIP() << "needs root and mount namespaces"

class ScriptRunnerTest : public ::testing::TestWithParam<Mode> {};

// The script sees PATH, LANG and the given variables, and nothing of the
// daemon's own environment (nor of systemd's).
TEST_P(ScriptRunnerTest, EnvironmentIsExactlyTheBaseAndTheGivenVariables)
{
    // Captures `this` only for GetParam, which picks the mode.
    const std::string text = inPrivateTmp([this] {
        RecordingLog log;
        const Runner made = runnerWith(log, GetParam());
        const ScriptRunner& runner = made.runner;
        ::setenv("DAEMON_SECRET", "leak", 1);
        ::setenv("PATH", "/somewhere/else", 1);
        // /usr/bin/env prints every variable the script got, one per line, after the status line.
        writeFile("/tmp/safe/printenv", "#!/bin/sh\nexec /usr/bin/env\n", 0755);
        return outcome(runner, pathScript("env", "/tmp/safe/printenv"),
                       {{"TALLOWICK_RUN", "RUN-1"}, {"TALLOWICK_FIELD_NAME", "Ann"}});
    });
    SKIP_WITHOUT_NAMESPACES(text);
    std::istringstream lines(text);
    std::string status;
    std::getline(lines, status);
    EXPECT_EQ(status, "status 0");
    std::set<std::string> variables;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("PWD=", 0) != 0)  // the shell's own
            variables.insert(line);
    // A set compares without order, and proves PATH was replaced by the runner's base rather than
    // taken from the daemon.
    EXPECT_EQ(variables, (std::set<std::string>{"LANG=en_US.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                                "TALLOWICK_FIELD_NAME=Ann", "TALLOWICK_RUN=RUN-1"}));
}

// A time limit ends the script and what it started in the background.
TEST_P(ScriptRunnerTest, TimeLimitEndsTheWholeGroupAndIsLogged)
{
    const std::string text = inPrivateTmp([this] {
        RecordingLog log;
        const Runner made = runnerWith(log, GetParam());
        const ScriptRunner& runner = made.runner;
        // The script backgrounds a 30 s sleep, records its pid, and waits on it, so only ending
        // the whole group within the 1 s limit lets the run finish early.
        writeFile("/tmp/safe/slow", "#!/bin/sh\n/bin/sleep 30 &\necho $! > /tmp/safe/child\nwait\n", 0755);
        Script script = pathScript("slow", "/tmp/safe/slow");
        script.timeoutSeconds = 1;
        // A busy machine may end the script before it started its child:
        // such a run shows nothing about the child, and is made again.
        std::string out;
        pid_t child = 0;
        // `child` stays at or below zero while the pid file is missing or empty, so the run is
        // made again, at most ten times.
        for (int attempt = 0; attempt < 10 && child <= 0; ++attempt) {
            fs::remove("/tmp/safe/child");
            out = outcome(runner, script);
            std::ifstream("/tmp/safe/child") >> child;
        }
        if (child <= 0)
            return out + "the script never started its child\n" + log.joined();
        // Killed with its group: gone, or a zombie nobody reaped yet.
        auto gone = [child] {
            std::string state;
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string ignored;
            stat >> ignored >> ignored >> state;
            return !stat || state == "Z";
        };
        // Polls for up to 20 s, since the kill and the group's exit take a moment after the
        // result.
        const bool childGone = test::waitUntil(gone, std::chrono::seconds(20));
        return out + (childGone ? "child gone\n" : "child alive\n") + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    // The runner reports the ended script as status 15 with timed out set, and logs the exit as an
    // error.
    EXPECT_NE(text.find("status 15 timed out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("child gone\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO Running script 'slow' as root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR Script 'slow' exited 15 (timed out)\n"), std::string::npos) << text;
}

// Who could have changed the file decides, at every level, links included.
TEST_P(ScriptRunnerTest, OwnershipRulesForScriptFiles)
{
    // Builds one tree per rule, then runs each path and compares every refusal message exactly.
    // The rules covered: a group-writable file, a 0777 directory, a sticky 01777 directory holding
    // a link to a good script, a directory or file owned by uid 1001, missing paths, and relative
    // and dangling links.
    const std::string text = inPrivateTmp([this] {
        RecordingLog log;
        const Runner made = runnerWith(log, GetParam());
        const ScriptRunner& runner = made.runner;
        writeFile("/tmp/safe/bin/good", "#!/bin/sh\necho \"ran $0\"\n", 0755);
        writeFile("/tmp/safe/bin/shared", "#!/bin/sh\necho no\n", 0775);
        writeFile("/tmp/open/script", "#!/bin/sh\necho no\n", 0755);
        ::chmod("/tmp/open", 0777);
        fs::create_directories("/tmp/drop");
        ::chmod("/tmp/drop", 01777);
        fs::create_symlink("/tmp/safe/bin/good", "/tmp/drop/link");
        fs::create_symlink("bin/good", "/tmp/safe/relative");
        fs::create_symlink("bin/gone/x", "/tmp/safe/dangling");
        writeFile("/tmp/user/script", "#!/bin/sh\necho no\n", 0755);
        ::chown("/tmp/user", 1001, 1001);
        writeFile("/tmp/safe/theirs", "#!/bin/sh\necho no\n", 0755);
        ::chown("/tmp/safe/theirs", 1001, 1001);

        std::string out;
        // The "ran ..." lines show the script runs under its resolved path: "..", "." and the
        // relative link all print /tmp/safe/bin/good as $0.
        for (const char* path : {"/tmp/safe/bin/good", "/tmp/safe/bin/../bin/./good", "/tmp/safe/relative",
                                 "/tmp/safe/bin/shared", "/tmp/open/script", "/tmp/drop/link", "/tmp/user/script",
                                 "/tmp/safe/theirs", "/tmp/none/x", "/tmp/safe/bin/missing", "/tmp/safe/dangling"}) {
            // The link in /tmp/drop is refused for its own directory even though its target
            // passes, and the dangling link reports the path it resolves to.
            out += std::string(path) + " -> " + outcome(runner, pathScript("s", path));
            // Error messages carry no trailing newline, so one is added to keep a line per path.
            if (out.back() != '\n')
                out += "\n";
        }
        ::setenv("TALLOWICK_DEV", "1", 1);
        // checkOwnership yields a value when it refuses; with TALLOWICK_DEV set it yields none,
        // even for a path that does not exist.
        out += "dev: " + std::string(ScriptRunner::checkOwnership("/tmp/none/x") ? "refused" : "accepted") + "\n";
        return out;
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text,
              "/tmp/safe/bin/good -> status 0\nran /tmp/safe/bin/good\n"
              "/tmp/safe/bin/../bin/./good -> status 0\nran /tmp/safe/bin/good\n"
              "/tmp/safe/relative -> status 0\nran /tmp/safe/bin/good\n"
              "/tmp/safe/bin/shared -> error: Refusing to run script: /tmp/safe/bin/shared is writable by group or others\n"
              "/tmp/open/script -> error: Refusing to run script: /tmp/open is writable by group or others\n"
              "/tmp/drop/link -> error: Refusing to run script: /tmp/drop is writable by group or others\n"
              "/tmp/user/script -> error: Refusing to run script: /tmp/user is not owned by root\n"
              "/tmp/safe/theirs -> error: Refusing to run script: /tmp/safe/theirs is not owned by root\n"
              "/tmp/none/x -> error: Refusing to run script: /tmp/none/x does not exist\n"
              "/tmp/safe/bin/missing -> error: Refusing to run script: /tmp/safe/bin/missing does not exist\n"
              "/tmp/safe/dangling -> error: Refusing to run script: /tmp/safe/bin/gone/x does not exist\n"
              "dev: accepted\n");
}

// Inline scripts: written private, run once, gone afterwards; placeholders
// expand in arguments only.
TEST_P(ScriptRunnerTest, InlineScriptsRunFromAPrivateFileThatIsRemovedAfterwards)
{
    // Covers four inline cases. Placeholders expand only in arguments, never in the content; a
    // script with neither content nor path runs and exits 0; a failing exit is logged as an error;
    // a RunAs user script is refused.
    const std::string text = inPrivateTmp([this] {
        RecordingLog log;
        const Runner made = runnerWith(log, GetParam());
        const ScriptRunner& runner = made.runner;
        Script script;
        script.id = "inline";
        // The content echoes a placeholder literally, then prints the first ten characters of `ls
        // -l` of its own file, its mode.
        script.content = "echo \"{{field.EMAIL}} $1 $2\"\nls -l \"$0\" | cut -c1-10\n";
        // "{{field.EMAIL}}" takes its value from TALLOWICK_FIELD_EMAIL below; "{{user.fullName}}"
        // has no value here and expands to nothing, giving "[]".
        script.arguments = {"{{field.EMAIL}}", "[{{user.fullName}}]"};
        std::string out = outcome(runner, script, {{"TALLOWICK_FIELD_EMAIL", "a@b.c"}});
        Script empty;
        empty.id = "empty";
        out += outcome(runner, empty);
        Script bad;
        bad.id = "bad";
        bad.content = "exit 2";
        out += outcome(runner, bad);
        Script user;
        user.id = "mine";
        user.runAs = ScriptRunAs::user;
        // The refusal of a RunAs user script comes as an error and leaves no log line, as the
        // expected log shows.
        out += outcome(runner, user) + "\n";
        // Where inline scripts go: the private "tmp" folder, or the runs'.
        const fs::path folder = GetParam() == Mode::children ? "/tmp/data/tmp" : "/tmp/data/Units";
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
            ++left;
        struct stat info {};
        ::stat(folder.c_str(), &info);
        char mode[8];
        // Keeps the permission and special bits only, printed in octal, for example "700".
        std::snprintf(mode, sizeof mode, "%o", info.st_mode & 07777);
        return out + "left " + std::to_string(left) + " mode " + mode + "\n" + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text,
              "status 0\n{{field.EMAIL}} a@b.c []\n-rwx------\n"
              "status 0\n"
              "status 2\n"
              "error: Script 'mine' is RunAs user and cannot run in the daemon\n"
              "left 0 mode 700\n"
              "INFO Running script 'inline' as root\n"
              "INFO Script 'inline' exited 0\n"
              "DEBUG stdout: {{field.EMAIL}} a@b.c []\n-rwx------\n\n"
              "INFO Running script 'empty' as root\n"
              "INFO Script 'empty' exited 0\n"
              "INFO Running script 'bad' as root\n"
              "ERROR Script 'bad' exited 2\n");
}

TEST_P(ScriptRunnerTest, DeviceManagementPolicy)
{
    // Covers three cases. A missing binary returns 127; a run returns the binary's exit status,
    // with the whole event as arguments; a binary under a 0777 directory is refused, logged, and
    // also returns 127.
    const std::string text = inPrivateTmp([this] {
        RecordingLog log;
        const Runner made = runnerWith(log, GetParam());
        const ScriptRunner& runner = made.runner;
        std::string out;
        out += std::to_string(await(runner.jamfPolicy("patch", "/tmp/safe/missing", "RUN-1", "wf"))) + "\n";
        // The daemon's environment reaches the command, but for what
        // systemd says of the daemon's own unit.
        ::setenv("STATE_DIRECTORY", "/var/lib/tallowick", 1);
        ::setenv("INVOCATION_ID", "0123", 1);
        ::setenv("KEEP_ME", "kept", 1);
        // printenv prints only the variables that are set, so the lone "kept" in the log shows the
        // two systemd variables were removed; the script's own exit 3 is what is returned.
        writeFile("/tmp/safe/jamf", "#!/bin/sh\necho \"$@\"\nprintenv STATE_DIRECTORY INVOCATION_ID KEEP_ME\nexit 3\n",
                  0755);
        // Neither run ID nor workflow is given here, and the event "patch now" is passed through
        // as one string.
        out += std::to_string(await(runner.jamfPolicy("patch now", "/tmp/safe/jamf", std::nullopt, std::nullopt))) + "\n";
        writeFile("/tmp/open/jamf", "#!/bin/sh\nexit 0\n", 0755);
        ::chmod("/tmp/open", 0777);
        out += std::to_string(await(runner.jamfPolicy("x", "/tmp/open/jamf", std::nullopt, std::nullopt))) + "\n";
        return out + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text,
              "127\n3\n127\n"
              "ERROR Jamf binary not found at /tmp/safe/missing; cannot run policy event 'patch'\n"
              "INFO jamf policy -event patch now\n"
              "ERROR jamf policy -event patch now exited 3\n"
              "DEBUG policy -event patch now\nkept\n\n"
              "ERROR Refusing to run the Jamf binary: /tmp/open is writable by group or others\n"
              "ERROR Jamf binary not found at /tmp/open/jamf; cannot run policy event 'x'\n");
}

// Instantiates each TEST_P above once per mode.
INSTANTIATE_TEST_SUITE_P(Modes, ScriptRunnerTest, ::testing::Values(Mode::children, Mode::units), modeName);

// MARK: - Units across the daemon's life

// A script that says it has started, then waits for a line on the FIFO
// /tmp/go (written by release()) and prints it.
Script waitingScript()
{
    // Creates /tmp/started, then blocks opening /tmp/go for reading until `release` opens it for
    // writing, and prints the line it gets.
    Script script;
    script.id = "wait";
    script.content = "echo started > /tmp/started\nread line < /tmp/go\necho \"done $line\"\n";
    return script;
}

void release()
{
    // Opening a FIFO for writing blocks until a reader opens it, so this waits for the script to
    // reach its read; call it only when the script is running or will run.
    std::ofstream("/tmp/go") << "x\n";
}

// The one run folder there is, or an empty path.
fs::path runFolder()
{
    // The error_code overload makes a missing folder yield no entries instead of throwing; the
    // first entry is taken, which assumes at most one run folder exists.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/tmp/data/Units", error))
        return entry.path();
    return {};
}

// Runs `work` in a process of its own, as a daemon, and kills it (SIGKILL)
// once /tmp/started exists: like a crash, this leaves what its runs hold
// in the file system and in systemd.
bool crashOnceStarted(const std::function<void()>& work)
{
    ::mkfifo("/tmp/go", 0600);
    // The FIFO is made before the fork, so the script can block on it. The forked daemon ends with
    // _exit, skipping destructors. The parent kills it as soon as the marker shows the run has
    // begun, and returns false if it never did, after killing it all the same.
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        work();
        ::_exit(0);
    }
    const bool started = test::waitUntil([] { return fs::exists("/tmp/started"); });
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return started;
}

// A daemon started after the crash: it adopts what the runs left, and its
// loop runs on a thread of its own until nothing is left to follow.
struct RestartedDaemon {
    // Uses the crashed runner's units options, so the new daemon looks at the same run folder and
    // the same systemd.
    explicit RestartedDaemon(const Runner& before) : RestartedDaemon(before.runner.units->options()) {}
    explicit RestartedDaemon(const ScriptUnits::Options& options) : units(std::make_shared<ScriptUnits>(options))
    {
        // Adoption happens before the loop thread starts. context.run returns once no adopted run
        // has work queued, so `finish` waits for every run it follows to end; with nothing adopted
        // it returns at once.
        units->adopt(context.get_executor(), log.log());
        loop = std::thread([this] { context.run(); });
    }
    ~RestartedDaemon() { finish(); }
    void finish()
    {
        if (loop.joinable())
            loop.join();
    }

    RecordingLog log;
    asio::io_context context;
    std::shared_ptr<ScriptUnits> units;
    std::thread loop;
};

// Each case: a run started by a daemon that then crashed; what the daemon
// started next logs of it, and that it leaves nothing behind.
TEST(ScriptUnits, ARunOutlivesTheDaemonAndItsEndIsLoggedByTheNext)
{
    // Each case returns its own text; the loop below gives it a fresh private /tmp and runner, and
    // compares the text against `expected`.
    struct Case {
        const char* name;
        std::function<std::string(Runner&)> check;
        std::string expected;
    };
    // The run's outcome is never seen: the forked daemon is killed while the script waits on the
    // FIFO.
    auto scriptRun = [](Runner& made) {
        return crashOnceStarted([&] { (void)outcome(made.runner, waitingScript()); });
    };
    const std::vector<Case> cases = {
        {"it ended while no daemon ran",
         [&](Runner& made) {
             if (!scriptRun(made))
                 return std::string("the script did not start");
             const fs::path folder = runFolder();
             // Released after the crash, the script finishes inside its unit and records its
             // result in the folder with no daemon watching.
             release();
             if (!test::waitUntil([&] { return fs::exists(folder / DetachedRun::resultFile); }))
                 return std::string("no result was recorded");
             // The new daemon finds the result, logs the exit and stdout, and removes the folder
             // before its loop ends.
             RestartedDaemon daemon(made);
             daemon.finish();
             return daemon.log.joined() + (fs::exists(folder) ? "folder left" : "folder removed");
         },
         "INFO Script 'wait' exited 0\nDEBUG stdout: done x\n\nfolder removed"},
        {"it still ran when the daemon came back",
         [&](Runner& made) {
             if (!scriptRun(made))
                 return std::string("the script did not start");
             const fs::path folder = runFolder();
             RestartedDaemon daemon(made);
             const bool waiting = test::waitUntil([&] {
                 return daemon.log.joined().find("INFO Waiting for Tallowick root script 'wait', started before "
                                                 "the daemon restarted (" +
                                                 folder.filename().string() + ")\n") != std::string::npos;
             });
             // What came after it in its list waits while it is followed,
             // and is woken by its end.
             const bool followed = daemon.units->adoptedRunning(std::string("RUN-1"), std::string("wf"));
             std::atomic<bool> began = false, woken = false;
             auto waitForIt = [](std::shared_ptr<ScriptUnits> units, std::atomic<bool>& began,
                                 std::atomic<bool>& woken) -> asio::awaitable<void> {
                 // `began` is set after adoptedEnd was taken but before it is awaited, so `woken`
                 // still false at that point shows the waiter really blocks until the end.
                 auto end = units->adoptedEnd(std::string("RUN-1"), std::string("wf"));
                 began = true;
                 co_await std::move(end);
                 woken = true;
             };
             // Spawned onto the running loop from this thread; the coroutine holds its own copy of
             // the units pointer.
             asio::co_spawn(daemon.context, waitForIt(daemon.units, began, woken), asio::detached);
             test::waitUntil([&] { return began.load(); });
             const bool wokenEarly = woken;
             release();
             daemon.finish();
             // Once the run has ended, the daemon must have stopped following it.
             const bool stillFollowed = daemon.units->adoptedRunning(std::string("RUN-1"), std::string("wf"));
             return std::string(waiting ? "" : "not waiting\n") + (followed ? "" : "not followed\n") +
                    (wokenEarly ? "woken before its end\n" : "") + (woken ? "" : "not woken by its end\n") +
                    (stillFollowed ? "followed after its end\n" : "") + daemon.log.joined() +
                    (fs::exists(folder) ? "folder left" : "folder removed");
         },
         "INFO Waiting for Tallowick root script 'wait', started before the daemon restarted (<unit>)\n"
         "INFO Script 'wait' exited 0\nDEBUG stdout: done x\n\nfolder removed"},
        {"a policy keeps the policy lock until it ends",
         [&](Runner& made) {
             // The policy binary blocks on the FIFO like the waiting script does; its exit 3 is
             // logged by the daemon that adopts it.
             writeFile("/tmp/safe/jamf",
                       "#!/bin/sh\necho started > /tmp/started\nread line < /tmp/go\necho \"$@\"\nexit 3\n", 0755);
             if (!crashOnceStarted([&] { (void)await(made.runner.jamfPolicy("patch", "/tmp/safe/jamf", "RUN-1", "wf")); }))
                 return std::string("the policy did not start");
             RestartedDaemon daemon(made);
             // Read right after adoption: the lock is already held by the run that was started
             // before the crash.
             std::string out = daemon.units->policyRunning() ? "busy\n" : "free\n";
             // Releasing only once the daemon logs that it waits makes sure it adopted the run as
             // running, not as ended.
             test::waitUntil([&] { return daemon.log.joined().find("INFO Waiting for") != std::string::npos; });
             release();
             daemon.finish();
             return out + (daemon.units->policyRunning() ? "busy\n" : "free\n") + daemon.log.joined();
         },
         "busy\nfree\nINFO Waiting for Tallowick policy event 'patch', started before the daemon restarted "
         "(<unit>)\nERROR jamf policy -event patch exited 3\nDEBUG policy -event patch\n\n"},
        {"its unit was stopped while no daemon ran",
         [&](Runner& made) {
             if (!scriptRun(made))
                 return std::string("the script did not start");
             const fs::path folder = runFolder();
             const std::string unit = folder.filename().string();
             // Killing the unit leaves no result file, which the next daemon must report as a lost
             // run.
             made.systemd->signal(unit, SIGKILL);
             if (!test::waitUntil([&] { return SystemdManager::mainProcess(made.systemd->address(), unit) == 0; }))
                 return std::string("the unit did not end");
             RestartedDaemon daemon(made);
             daemon.finish();
             return daemon.log.joined() + (fs::exists(folder) ? "folder left" : "folder removed");
         },
         "ERROR Script 'wait' ended without a result: its unit was stopped, or the machine restarted, while it "
         "ran\nfolder removed"},
        {"systemd could not be asked about it",
         [&](Runner& made) {
             if (!scriptRun(made))
                 return std::string("the script did not start");
             const fs::path folder = runFolder();
             // Same folder, but a systemd address nobody listens on: the run cannot be checked, so
             // its folder must survive for a later start.
             ScriptUnits::Options unreachable = made.runner.units->options();
             unreachable.systemd.address = "unix:path=/tmp/no-such-manager";
             std::string out;
             {
                 RestartedDaemon daemon(unreachable);
                 daemon.finish();
                 out = daemon.log.joined() + (fs::exists(folder) ? "folder kept" : "folder removed");
             }
             // Only after the daemon is gone, so the script, still blocked on the FIFO, is let out
             // before the private mounts end.
             release();
             return out;
         },
         "ERROR Cannot follow Tallowick root script 'wait' (<unit>): Cannot reach systemd at "
         "unix:path=/tmp/no-such-manager: No such file or directory; the next start of the daemon looks for it "
         "again\nfolder kept"},
        {"its folder was damaged",
         [&](Runner& made) {
             // A request file holding cut-off JSON: adoption cannot read it and removes the
             // folder, logging why.
             const fs::path folder = "/tmp/data/Units/tallowick-script-DAMAGED.service";
             fs::create_directories(folder);
             writeFile(folder / DetachedRun::requestFile, "{\"program\": ", 0600);
             RecordingLog log;
             // Adopts on the system executor, whose threads run the work, so this case needs no
             // loop of its own.
             made.runner.units->adopt(asio::system_executor(), log.log());
             return log.joined() + (fs::exists(folder) ? "folder left" : "folder removed");
         },
         "ERROR Removing /tmp/data/Units/tallowick-script-DAMAGED.service: no run the daemon can read\nfolder removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string unit;
        const std::string text = inPrivateTmp([&] {
            RecordingLog log;
            Runner made = runnerWith(log, Mode::units);
            std::string out = c.check(made);
            return out;
        });
        // A case without namespaces skips the whole test, not just that case.
        SKIP_WITHOUT_NAMESPACES(text);
        // The unit's name is new each time.
        std::string shown = text;
        // Only the first "(tallowick-...)" is replaced: "(tallowick-script-X.service)" becomes
        // "(<unit>)", since the name differs on every run.
        const std::size_t named = shown.find("(tallowick-");
        if (named != std::string::npos)
            shown.replace(named + 1, shown.find(')', named) - named - 1, "<unit>");
        EXPECT_EQ(shown, c.expected);
    }
}

// What a unit is asked to be names the helper and the run's folder, and
// nothing of the run's environment: a unit's properties are readable by
// every local user, while the dialog's answers stay in the root-only folder.
// A script's exit status is no failure of its unit, and stopped (at
// shutdown) it gets the time any service gets.
TEST(ScriptUnits, AUnitCarriesNoneOfTheRunsEnvironment)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        const Runner made = runnerWith(log, Mode::units);
        Script script;
        script.id = "answers";
        // The script exits 0 only if the variable reached it, so "status 0" proves the answer
        // arrived by another way than the unit.
        script.content = "test \"$TALLOWICK_FIELD_NAME\" = Ann-Marie";
        std::string out = outcome(made.runner, script, {{"TALLOWICK_FIELD_NAME", "Ann-Marie"}});
        for (const std::string& unit : made.systemd->startedUnits())
            out += unit + "\n";
        return out;
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text.rfind("status 0\n", 0), 0u) << text;
    EXPECT_EQ(text.find("Ann-Marie"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"Environment\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\": \"tallowick-script-"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ExecStart\": [[\"" TALLOWICK_BINARY_DIR "/libexec/tallowick/tallowick-run\", [\""
                        TALLOWICK_BINARY_DIR "/libexec/tallowick/tallowick-run\", \"/tmp/data/Units/tallowick-script-"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Description\": \"Tallowick root script 'answers'\""), std::string::npos) << text;
    // These two checks bound the list of exit statuses that count as success, from 1 to 255, so a
    // failing script does not fail its unit.
    EXPECT_NE(text.find("\"SuccessExitStatus\": [[1, 2, 3, "), std::string::npos) << text;
    EXPECT_NE(text.find(", 254, 255], []]"), std::string::npos) << text;
    // 90000000 µs is 90 s.
    EXPECT_NE(text.find("\"TimeoutStopUSec\": 90000000"), std::string::npos) << text;
}

// A unit that systemd was asked for is the run, once: however its start
// job ends, the script never runs again as the daemon's child (where it
// would run in the daemon's sandbox). Each case: what systemd does, then
// the run's outcome, how often the script ran, and the log.
TEST(ScriptUnits, AScriptRunsOnceWhateverItsStartJobSays)
{
    // Each case has four parts: how systemd is rigged, a prefix of the outcome, what /tmp/runs
    // holds (one "ran" line for each run of the script), and a piece of the log.
    struct Case {
        const char* name;
        std::function<void(Runner&)> arrange;
        std::string outcome;
        std::string runs;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"it exits 3 at once, and its start job fails",
         [](Runner& made) { made.systemd->failNextStart("failed", true); }, "status 3\n", "ran\n",
         "ERROR Script 'once' exited 3\n"},
        {"systemd fails the start and runs nothing",
         [](Runner& made) { made.systemd->failNextStart("failed"); }, "error: tallowick-script-", "",
         "ERROR Script 'once' ended without a result: tallowick-script-"},
        {"systemd cannot be reached",
         [](Runner& made) {
             ScriptUnits::Options unreachable = made.runner.units->options();
             unreachable.systemd.address = "unix:path=/tmp/no-such-manager";
             // Replaces the units with ones that cannot reach systemd; with the retry delays
             // zeroed in runnerWith, the retry is logged as "in 0 s".
             made.runner.units = std::make_shared<ScriptUnits>(unreachable);
         },
         "error: Tallowick root script 'once' did not run: Cannot reach systemd at unix:path=/tmp/no-such-manager: "
         "No such file or directory",
         "",
         "ERROR Tallowick root script 'once' did not run: Cannot reach systemd at unix:path=/tmp/no-such-manager: "
         "No such file or directory\nNOTICE Script 'once' is tried again in 0 s (try 2 of 3)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = inPrivateTmp([&] {
            RecordingLog log;
            Runner made = runnerWith(log, Mode::units);
            c.arrange(made);
            Script script;
            script.id = "once";
            // Appends to /tmp/runs, so a second run of the script would show as two lines.
            script.content = "echo ran >> /tmp/runs\nexit 3";
            const std::string out = outcome(made.runner, script);
            std::ifstream in("/tmp/runs");
            const std::string runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The four results are joined with the unit separator \x1f, a byte the outputs do not
            // use.
            return out + "\x1f" + runs + "\x1f" + log.joined() + "\x1f" +
                   (fs::is_empty("/tmp/data/Units") ? "" : "folder left");
        });
        SKIP_WITHOUT_NAMESPACES(text);
        std::vector<std::string> parts;
        std::stringstream split(text);
        for (std::string part; std::getline(split, part, '\x1f');)
            parts.push_back(part);
        // getline yields no final part when the text ends in a separator, as it does when the
        // folder is empty; resizing fills in the missing parts as empty strings.
        parts.resize(4);
        EXPECT_EQ(parts[0].rfind(c.outcome, 0), 0u) << parts[0];
        EXPECT_EQ(parts[1], c.runs);
        EXPECT_NE(parts[2].find(c.logged), std::string::npos) << parts[2];
        // No log line may mention a child: the script must never fall back to running as the
        // daemon's child.
        EXPECT_EQ(parts[2].find("child"), std::string::npos) << parts[2];
        EXPECT_EQ(parts[3], "");
    }
}

// A script's result comes when the script ends, not when what it left
// running ends or its time limit passes; what is left is its unit's to end
// (here it is ended by hand: the stand-in of systemd keeps no control
// group). Only a limit far beyond the test's wait tells the two apart.
TEST(ScriptUnits, AScriptThatLeavesAProcessBehindReportsWhenItEnds)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        Runner made = runnerWith(log, Mode::units);
        Script script;
        script.id = "behind";
        // The shell ends at once after starting the sleep, whose pid goes to /tmp/behind, and the
        // limit is an hour.
        script.content = "sleep 1000 &\necho $! > /tmp/behind\necho started";
        script.timeoutSeconds = 3600;
        const auto before = std::chrono::steady_clock::now();
        std::string out = outcome(made.runner, script);
        const auto waited = std::chrono::steady_clock::now() - before;
        std::ifstream in("/tmp/behind");
        pid_t behind = 0;
        // kill succeeding shows the sleep was still alive when the result came, and also ends it,
        // since nothing else will.
        if (in >> behind && behind > 0 && ::kill(behind, SIGKILL) == 0)
            out += "left behind\n";
        // Ten minutes is far below the one-hour limit, so a result this early came from the
        // script's end.
        return out + (waited < std::chrono::minutes(10) ? "before its limit" : "at its limit");
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text, "status 0\nstarted\nleft behind\nbefore its limit");
}

// When its unit ends without a result while the daemon waits, the log
// says so.
TEST(ScriptUnits, ALostRunIsLogged)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        Runner made = runnerWith(log, Mode::units);
        ::mkfifo("/tmp/go", 0600);
        std::string lost;
        // Run on a thread, since `outcome` blocks until the run ends; the script waits on the
        // FIFO, which is never written.
        std::thread running([&] { lost = outcome(made.runner, waitingScript()); });
        if (test::waitUntil([] { return fs::exists("/tmp/started"); }))
            made.systemd->signal(runFolder().filename().string(), SIGKILL);
        running.join();
        return lost + "\n" + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text.rfind("error: tallowick-script-", 0), 0u) << text;
    EXPECT_NE(text.find("ERROR Script 'wait' ended without a result: tallowick-script-"), std::string::npos) << text;
}

TEST(ScriptRunner, RunEnvironmentLeavesOutSecureFieldsAndForgedNames)
{
    // No namespaces are needed: scriptEnvironment and templateContext only map values.
    Dialog dialog("d", LocalizedText("T"));
    dialog.fields.push_back(Field("reply", FieldType::secure, LocalizedText("Reply")));
    dialog.fields.push_back(Field("name", FieldType::text, LocalizedText("Name")));
    RunResult result;
    result.runID = "RUN";
    result.dialogID = "d";
    result.outcome = RunOutcome::button;
    // "reply" is a secure field and must be dropped; "straße" becomes STRASSE; "A=B" cannot be a
    // variable name and is dropped.
    result.fields = {{"name", "Ann"}, {"reply", "secret"}, {"straße", "x"}, {"A=B", "forged"}};
    const auto environment = scriptEnvironment(result, dialog);
    // The run's fixed keys are present even when empty, as button, user and workflow are here.
    EXPECT_EQ(environment, (std::map<std::string, std::string>{{"TALLOWICK_BUTTON", ""},
                                                               {"TALLOWICK_FIELD_NAME", "Ann"},
                                                               {"TALLOWICK_FIELD_STRASSE", "x"},
                                                               {"TALLOWICK_OUTCOME", "button"},
                                                               {"TALLOWICK_RUN", "RUN"},
                                                               {"TALLOWICK_TIMED_OUT", "false"},
                                                               {"TALLOWICK_USER", ""},
                                                               {"TALLOWICK_WORKFLOW", ""}}));
    // Only the TALLOWICK_FIELD_ entries become placeholders, with the prefix replaced by "field.".
    EXPECT_EQ(templateContext(environment), (TemplateTable{{"field.NAME", "Ann"}, {"field.STRASSE", "x"}}));

    // A button the time-out pressed reports as a press; the script is told.
    result.timedOut = true;
    // Both calls build from the same result, so only TIMED_OUT changes and the outcome stays
    // "button".
    EXPECT_EQ(scriptEnvironment(result, dialog).at("TALLOWICK_TIMED_OUT"), "true");
    EXPECT_EQ(scriptEnvironment(result, dialog).at("TALLOWICK_OUTCOME"), "button");
}

}  // namespace
