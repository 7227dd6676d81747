#pragma once

// The real daemon for end-to-end tests: `tallowickd --foreground` of this
// build tree in development mode, isolated per test, with clients that speak
// the real wire protocol over the real socket.
//
//     DaemonHarness daemon;                       // console user alice (1001)
//     daemon.writePreferences("com.copperfen.Tallowick.plist", plist);
//     daemon.start();                             // waits for "Listening on …"
//     DaemonResponse pong = daemon.request(DaemonRequest::Ping{}, 65534);
//     test::ChildResult reload = daemon.cli({"reload"}, 65534);
//     auto agent = daemon.agent(hello, 1001);     // a scripted agent
//     agent->waitFor("reply 1 ");                 // its hello acknowledged
//     daemon.waitForLog("Agent connected: aqua");
//     EXPECT_EQ(daemon.stop(), 0);                // SIGTERM, exit status
//
// The real agent, as the console user on a display of the test's own:
//
//     VirtualDisplay display({.windowManager = true});
//     auto bus = daemon.userBus(1001);            // alice's session bus
//     auto agent = daemon.startAgent(display, *bus);
//     daemon.waitForLog("Agent connected: aqua uid=1001");
//     agent->kill();                              // SIGKILL, exit status
//
// Isolation (needs root; `unshare --mount` works in CI). The daemon runs in
// a private mount namespace of its own in which
//   - /etc/passwd is a copy whose root entry has its home in the test's
//     folder, so the development data root (taken from the user database,
//     not $HOME) is private: home()/.local/state/tallowick-dev;
//     the copy also holds the users alice (1001) and bob (1002);
//   - /run/systemd is the test's folder systemd(), holding only seats/seat0,
//     sessions/<id> and users/<uid> for the console user, whose graphical
//     session it is (setConsole() rewrites them while the daemon runs), so
//     sd-login sees a fake seat and nothing reaches the machine's logind or
//     journal;
//   - /proc/sys/kernel/random/boot_id is a file of the test (bootID()).
// Daemon and clients share XDG_RUNTIME_DIR = runtimeDirectory() (0755, so
// clients of other users reach the 0666 socket). Clients of other users are
// real: the test peer and the command-line tool switch uid and gid before
// they connect, so the daemon's SO_PEERCRED check sees them.
//
// The real agent (startAgent) runs as its user inside the daemon's mount
// namespace, as an agent of a desktop session would: it finds the daemon's
// socket through a runtime folder of its user's own (runtime(uid), 0700,
// holding a link to socketPath()), has its home in the test folder, and its
// environment is its own (the test's is not passed on). Its session bus is
// userBus(uid), a dbus-daemon run as that user, which serves as its system
// bus too, so nothing reaches the machine's buses.
//
// Everything lives in one temporary folder, removed by the destructor after
// the daemon (and every agent) has been stopped.

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/VirtualDisplay.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

// The seat0 session the fake logind records describe; none: nobody is at
// the console (no active session).
struct ConsoleSession {
    std::string id = "2";
    unsigned uid = 1001;
    std::string sessionClass = "user";  // "greeter" for the login window
};

// A logind session of a user who is not at the console: a remote login (a
// remote desktop, say) on no seat. Its user has a session, so the daemon
// counts it among users in a session, and it is the user's graphical one,
// so the user's agents are taken.
struct RemoteSession {
    std::string id;
    unsigned uid = 0;
};

// One run of tallowick-test-peer: a client or a scripted agent.
class TestPeer {
public:
    // `answers`: "--answer" values (CASE=JSON or CASE=hold); see the tool.
    TestPeer(const std::filesystem::path& socket, std::optional<unsigned> uid, const std::vector<std::string>& answers);

    // Sends a request (its JSON form) and returns its number, from 1.
    int send(const DaemonRequest& request);
    int sendRaw(const std::string& line);  // a command line of the tool, as it is
    // The next output line that begins with `prefix` (earlier lines are
    // kept for later calls); none after the time.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The reply to request `number`, decoded; throws when none comes.
    DaemonResponse reply(int number, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Answers the oldest held agent request.
    void answer(const std::string& json);
    // Opens `count` more connections that send nothing, or that send the
    // start of a request frame announcing `length` bytes (`bytes` of it) and
    // stall; each the daemon ends prints a "dropped " line.
    void hold(int count);
    void stall(int count, std::uint32_t length, std::size_t bytes);
    // Closes the connection and waits for the tool to end.
    void close();
    pid_t pid() const { return process_.pid(); }

private:
    BackgroundProcess process_;
    std::vector<std::string> unread_;
    int sent_ = 0;
};

struct AgentOptions {
    unsigned uid = 1001;
    bool loginWindow = false;  // started with "--loginwindow"
    // The logind session the agent's process belongs to, as the daemon and
    // the agent read it (its /proc/<pid>/cgroup names session-<id>.scope;
    // setConsole() writes that session's record). None: no session, like a
    // process started outside a desktop.
    std::optional<std::string> logindSession;
    std::vector<std::string> extraEnvironment;  // "NAME=value", added last
};

// One run of the real agent (TallowickAgent of this build).
class AgentProcess {
public:
    AgentProcess(const std::vector<std::string>& command, std::filesystem::path log);

    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    // What it wrote to standard error so far (the toolkit's messages, a
    // sanitizer's report); its log lines reach the daemon's log.
    std::string log() const;
    // Sends `signal` to it and waits; its exit status, or 128 + signal.
    int stop(int signal = 15) { return process_.stop(signal); }
    int kill() { return stop(9); }

private:
    BackgroundProcess process_;
    std::filesystem::path log_;
};

struct DaemonHarnessOptions {
    std::optional<ConsoleSession> console = ConsoleSession{};
    // Sessions of other users, kept whoever is at the console; each user
    // not in the copied user database gets an entry ("user<uid>").
    std::vector<RemoteSession> remoteSessions = {};
    std::string bootID = "6b1c2b8e-4f7a-4d7e-9a51-2f5d1c0e9b3a";
    std::vector<std::string> extraEnvironment = {};  // "NAME=value" for the daemon
    // A network namespace of the daemon's own too: only a loopback link
    // (down), changed from the test with inDaemonNetwork().
    bool privateNetwork = false;
    // Folders of the test mounted over paths in the daemon's namespace
    // (a fake /sys/class/power_supply).
    std::vector<std::pair<std::filesystem::path, std::string>> bindMounts = {};
};

class DaemonHarness {
public:
    // Prepares the folder; the daemon starts with start().
    explicit DaemonHarness(DaemonHarnessOptions options = {});
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    // Whether this machine can run the harness (root, unshare); tests skip
    // when not.
    static bool available();

    // Starts the daemon and waits for "Listening on"; throws when it ends
    // or does not get there in time.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Starts the daemon without waiting for anything (a test that kills it
    // at a random point of its start-up).
    void launchOnly() { launch(); }
    // Runs the daemon until it ends by itself; its exit status, or none
    // when it still runs after the time (it is then left running).
    std::optional<int> runToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends `signal` and returns the exit status (128 + signal when killed).
    int stop(int signal = 15);
    bool running();
    pid_t pid() const;

    // Every line the daemon wrote to standard error (its echo) so far.
    std::vector<std::string> logLines();
    // The first line containing `text` (also one already read); none when
    // the daemon ends or the time passes first.
    std::optional<std::string> waitForLog(const std::string& text,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::size_t countLog(const std::string& text);
    // The daemon's accounting of its local clients (SIGUSR1 asks it to log
    // it): the line it writes; empty when none comes in time. Any thread
    // may ask (a watch samples it while the test goes on).
    std::string accountingLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // A crowd: `clients` connections opened at once, each sending one ping;
    // how many were answered within the time. The connections are closed
    // before this returns.
    int pingBurst(int clients, std::chrono::seconds timeout = std::chrono::seconds(60));
    // The daemon's resident memory in KiB; -1 when it cannot be read.
    long residentKiB() const;
    // The processor time (user and system) the daemon has used so far, in
    // seconds.
    double cpuSeconds() const;

    // Folders and files.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path dataRoot() const { return home() / ".local" / "state" / "tallowick-dev"; }
    std::filesystem::path mediaDirectory() const { return home() / ".cache" / "tallowick-dev"; }
    std::filesystem::path managedPreferences() const { return home() / ".config" / "tallowick-dev" / "managed"; }
    std::filesystem::path runtimeDirectory() const { return root_ / "runtime"; }
    std::filesystem::path socketPath() const;
    std::filesystem::path systemd() const { return root_ / "systemd"; }
    std::filesystem::path bootIDFile() const { return root_ / "boot_id"; }
    // The daemon's file log (rotated beside it as tallowick.log.1 ...).
    std::filesystem::path logFile() const { return dataRoot() / "Logs" / "tallowick.log"; }

    // Writes a managed-preference file (folders made as needed).
    void writePreferences(const std::string& fileName, const std::string& contents);
    // Rewrites the fake seat0 records (none: nobody at the console); the
    // remote sessions stay.
    void setConsole(const std::optional<ConsoleSession>& console);
    void setBootID(const std::string& bootID);

    // A client of the given user (0: root).
    DaemonResponse request(const DaemonRequest& request, unsigned uid = 0);
    // A scripted agent (or long-lived client) of the given user.
    std::unique_ptr<TestPeer> peer(unsigned uid, const std::vector<std::string>& answers = {});
    // An agent whose hello is acknowledged before this returns; throws
    // when the daemon refuses it.
    std::unique_ptr<TestPeer> agent(const AgentHello& hello, unsigned uid, const std::vector<std::string>& answers = {});
    // The command-line tool of this build as the given user.
    ChildResult cli(const std::vector<std::string>& arguments, unsigned uid = 0);
    // The same inside the running daemon's mount namespace: the tool sees
    // the private user database, so its development data root is dataRoot()
    // (for root) as the daemon's is.
    ChildResult cliBesideDaemon(const std::vector<std::string>& arguments, unsigned uid = 0);
    // A program (`ip` and the like) run in the daemon's network namespace.
    ChildResult inDaemonNetwork(const std::string& program, const std::vector<std::string>& arguments);
    // Environment entries every client gets.
    std::vector<std::string> clientEnvironment() const;
    // /usr/bin/setpriv's arguments that run the tool as `uid` as cli()
    // does, for a tool run in the background.
    std::vector<std::string> cliArguments(const std::vector<std::string>& arguments, unsigned uid) const;

    // A private session bus run as `uid` (in a mount namespace of its own
    // with the test's user database); not ok() when it did not start.
    std::unique_ptr<PrivateBus> userBus(unsigned uid = 1001);
    // The real agent as options.uid on `display`, with `bus` as its session
    // and system bus, in the running daemon's mount namespace. It keeps
    // running, and reconnecting, when the daemon stops or restarts.
    std::unique_ptr<AgentProcess> startAgent(const VirtualDisplay& display, const PrivateBus& bus,
                                             const AgentOptions& options = {});
    // Another program of the user's desktop (the status app), started as
    // the agent is (options.loginWindow is not used).
    std::unique_ptr<AgentProcess> startAsUser(const std::string& program, const std::vector<std::string>& arguments,
                                              const VirtualDisplay& display, const PrivateBus& bus,
                                              const AgentOptions& options = {});
    // The home of a test user (alice, bob; others home-<uid>), made on
    // first use and owned by the user.
    std::filesystem::path userHome(unsigned uid);
    // The user's own runtime folder (XDG_RUNTIME_DIR of their programs),
    // holding a link to the daemon's socket.
    std::filesystem::path runtime(unsigned uid);

    // The paths of this build's programs. TALLOWICK_BENCH_DAEMON names
    // another daemon to run instead (a benchmark comparing two builds).
    static std::string daemonPath();
    static std::string peerPath();
    static std::string agentPath();

private:
    void launch();

    DaemonHarnessOptions options_;
    std::filesystem::path root_;
    std::unique_ptr<BackgroundProcess> daemon_;
    int agentsStarted_ = 0;
};

} // namespace tallowick::test
