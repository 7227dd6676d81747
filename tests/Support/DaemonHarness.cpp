/*
 * Builds a temporary root holding a copy of the user database, login records for seats, sessions
 * and users, a boot id file and the daemon's log. It launches the daemon through env, unshare and
 * sh, so those files are bind-mounted over the system paths inside the daemon's mount namespace
 * only. Tests then reach the daemon through TestPeer, which writes numbered request lines and
 * reads "reply <n>" lines back from a helper. They can also use one-shot requests, the
 * command-line tool run as a user, or agents started inside the daemon's namespace. Waits read the
 * log file back. The destructor kills the daemon and removes the root.
 */
#include "Support/DaemonHarness.hpp"

#include "Support/Polling.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/io_context.hpp>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tallowick::test {

namespace fs = std::filesystem;

namespace {

// The whole file as bytes. A file that is missing or unreadable gives an empty string.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mode is set after the stream closes, so it holds whatever the umask.
void writeFile(const fs::path& file, const std::string& contents, mode_t mode = 0644)
{
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ::chmod(file.c_str(), mode);
}

// The machine's user database with root's home moved into the test folder
// and the test users added: alice, bob, and a user for each of `others`
// that has no entry.
std::string passwdFor(const fs::path& home, const fs::path& root, const std::vector<unsigned>& others)
{
    // The machine's own lines are copied in order, changed only for root.
    std::istringstream system(readFile("/etc/passwd"));
    std::string out;
    bool haveAlice = false, haveBob = false;
    std::vector<unsigned> missing = others;
    for (std::string line; std::getline(system, line);) {
        // Each uid found in a line's third field is dropped from missing. For "daemon:x:1:1:..."
        // with uid 1, idField is the second colon and the text after it starts with "1:", so 1 is
        // dropped.
        std::erase_if(missing, [&](unsigned uid) {
            const std::size_t idField = line.find(':', line.find(':') + 1);
            return idField != std::string::npos && line.compare(idField + 1, std::to_string(uid).size() + 1,
                                                                std::to_string(uid) + ":") == 0;
        });
        // Root's home is set to home(), so a lookup of root's home through this database lands
        // inside the test root.
        if (line.rfind("root:", 0) == 0) {
            // root:x:0:0:root:/root:/bin/bash → the sixth field replaced.
            std::vector<std::string> fields;
            std::stringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');)
                fields.push_back(field);
            // A root line with fewer than seven fields is kept as it was.
            if (fields.size() >= 7) {
                fields[5] = home.string();
                line.clear();
                for (std::size_t i = 0; i < fields.size(); ++i)
                    line += (i ? ":" : "") + fields[i];
            }
        }
        haveAlice = haveAlice || line.rfind("alice:", 0) == 0;
        haveBob = haveBob || line.rfind("bob:", 0) == 0;
        out += line + "\n";
    }
    // alice (1001) and bob (1002) are added only when no line has their names.
    if (!haveAlice)
        out += "alice:x:1001:1001:Alice Example,,,:" + (root / "alice").string() + ":/bin/sh\n";
    if (!haveBob)
        out += "bob:x:1002:1002:Bob Example,,,:" + (root / "bob").string() + ":/bin/sh\n";
    for (const unsigned uid : missing) {
        // 1001 and 1002 are left to the alice and bob checks above.
        if (uid == 1001 || uid == 1002)
            continue;
        const std::string id = std::to_string(uid);
        out += "user" + id + ":x:" + id + ":" + id + "::" + (root / ("home-" + id)).string() + ":/bin/sh\n";
    }
    return out;
}

// Wraps the text in single quotes, closing, escaping and reopening at each quote: it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

// MARK: - TestPeer

TestPeer::TestPeer(const fs::path& socket, std::optional<unsigned> uid, const std::vector<std::string>& answers)
    : process_(DaemonHarness::peerPath(), [&] {
          // Built in a lambda so process_ can be made in the initializer list. showErrors is true,
          // so the peer's standard error reaches the test's output.
          std::vector<std::string> arguments{"--socket", socket.string()};
          if (uid) {
              arguments.push_back("--uid");
              arguments.push_back(std::to_string(*uid));
          }
          for (const std::string& answer : answers) {
              arguments.push_back("--answer");
              arguments.push_back(answer);
          }
          return arguments;
      }(), BackgroundProcess::Options{{}, true})
{
}

int TestPeer::send(const DaemonRequest& request)
{
    return sendRaw(XPCCodec::encode(request));
}

// Throws once the peer's input is closed. Only request lines advance sent_, so the first request
// returns 1, and that number is what reply() matches.
int TestPeer::sendRaw(const std::string& line)
{
    if (!process_.writeLine(line))
        throw std::runtime_error("the test peer has ended");
    // Only request lines are numbered by the tool.
    const bool command = line == "close" || line.rfind("answer ", 0) == 0 || line.rfind("hold ", 0) == 0 ||
                         line.rfind("stall ", 0) == 0;
    // Command lines return the current count without advancing it.
    if (!command)
        ++sent_;
    return sent_;
}

// Blocks until the peer reports its connections with a "held " line, or throws.
void TestPeer::hold(int count)
{
    sendRaw("hold " + std::to_string(count));
    if (!waitFor("held "))
        throw std::runtime_error("the test peer did not open its connections");
}

// Stalling large frames can take long, so it allows 60 s.
void TestPeer::stall(int count, std::uint32_t length, std::size_t bytes)
{
    sendRaw("stall " + std::to_string(count) + " " + std::to_string(length) + " " + std::to_string(bytes));
    if (!waitFor("stalled ", std::chrono::seconds(60)))
        throw std::runtime_error("the test peer did not stall its frames");
}

// Lines read while looking for one prefix are kept in unread_, and later waits for other prefixes
// check there first, earliest line first. A "reply 1 ..." that arrives while waiting for "reply 2
// " is kept for later.
std::optional<std::string> TestPeer::waitFor(const std::string& prefix, std::chrono::milliseconds timeout)
{
    for (auto it = unread_.begin(); it != unread_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            std::string line = *it;
            unread_.erase(it);
            return line;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline covers every read, so lines that do not match do not extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<std::string> line = process_.readLine(left);
        if (!line)
            return std::nullopt;
        if (line->rfind(prefix, 0) == 0)
            return line;
        unread_.push_back(*line);
    }
}

// The prefix ends with a space, so waiting for reply 1 never matches "reply 12".
DaemonResponse TestPeer::reply(int number, std::chrono::milliseconds timeout)
{
    const std::string prefix = "reply " + std::to_string(number) + " ";
    const std::optional<std::string> line = waitFor(prefix, timeout);
    if (!line)
        throw std::runtime_error("no reply to request " + std::to_string(number));
    return XPCCodec::decode<DaemonResponse>(line->substr(prefix.size()));
}

void TestPeer::answer(const std::string& json)
{
    sendRaw("answer " + json);
}

// Asks the peer to close, gives it 10 s to exit, then stops it, which returns its status at once
// if it has already exited.
void TestPeer::close()
{
    process_.writeLine("close");
    process_.waitFor(std::chrono::seconds(10));
    process_.stop();
}

// MARK: - DaemonHarness

bool DaemonHarness::available()
{
    // Needs root, the unshare tool and a built daemon.
    return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 && ::access(daemonPath().c_str(), X_OK) == 0;
}

std::string DaemonHarness::daemonPath()
{
    // A non-empty TALLOWICK_BENCH_DAEMON replaces the built daemon.
    if (const char* other = std::getenv("TALLOWICK_BENCH_DAEMON"); other && *other)
        return other;
    return std::string(TALLOWICK_BINARY_DIR) + "/tallowickd/tallowickd";
}

std::string DaemonHarness::peerPath()
{
    return std::string(TALLOWICK_BINARY_DIR) + "/tests/tallowick-test-peer";
}

// mkdtemp creates the folder 0700, and the chmod to 0755 lets other users pass through to their
// homes and runtime folders. Each remote session's uid is passed on so that it gets a passwd
// entry.
DaemonHarness::DaemonHarness(DaemonHarnessOptions options) : options_(std::move(options))
{
    std::string pattern = (fs::temp_directory_path() / "tallowick-daemon-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(home());
    fs::create_directories(runtimeDirectory());
    ::chmod(runtimeDirectory().c_str(), 0755);
    fs::create_directories(systemd());
    std::vector<unsigned> remoteUsers;
    for (const RemoteSession& session : options_.remoteSessions)
        remoteUsers.push_back(session.uid);
    writeFile(root_ / "passwd", passwdFor(home(), root_, remoteUsers));
    setBootID(options_.bootID);
    setConsole(options_.console);
}

// Killed with signal 9 first, so nothing writes into the root while it is removed. Removal errors
// are ignored.
DaemonHarness::~DaemonHarness()
{
    if (daemon_)
        daemon_->stop(9);
    daemon_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

fs::path DaemonHarness::socketPath() const
{
    return runtimeDirectory() / "com.copperfen.Tallowick.daemon.dev.sock";
}

void DaemonHarness::writePreferences(const std::string& fileName, const std::string& contents)
{
    writeFile(managedPreferences() / fileName, contents);
}

void DaemonHarness::setConsole(const std::optional<ConsoleSession>& console)
{
    // The records as they are to be, by file. Each is written whole under
    // another name and renamed into place, and only then do records that
    // are no longer true go: sd-login, reading while the console changes
    // (another user's hello, the daemon's own watch), sees each record old
    // or new, never missing or half written.
    std::map<fs::path, std::string> records;
    // Remote sessions: no seat; each is its user's graphical session.
    for (const RemoteSession& remote : options_.remoteSessions) {
        const std::string uid = std::to_string(remote.uid);
        // A remote session has no seat; its user record names it as the user's display session.
        records[systemd() / "sessions" / remote.id] =
            "UID=" + uid + "\nUSER=user" + uid + "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=1\n"
            "REMOTE_HOST=192.0.2.7\nTYPE=x11\nCLASS=user\n";
        records[systemd() / "users" / uid] = "NAME=user" + uid + "\nSTATE=active\nDISPLAY=" + remote.id +
                                             "\nSESSIONS=" + remote.id + "\nACTIVE_SESSIONS=" + remote.id +
                                             "\nONLINE_SESSIONS=" + remote.id + "\n";
    }
    // No console: seat0 is written with no active session or user.
    if (!console) {
        records[systemd() / "seats" / "seat0"] = "IS_SEAT0=1\nCAN_MULTI_SESSION=1\n";
    } else {
        const std::string uid = std::to_string(console->uid);
        records[systemd() / "seats" / "seat0"] = "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=" + console->id +
                                                 "\nACTIVE_UID=" + uid + "\nSESSIONS=" + console->id +
                                                 "\nUIDS=" + uid + "\n";
        records[systemd() / "sessions" / console->id] =
            "UID=" + uid + "\nUSER=someone\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=" +
            console->sessionClass + "\nSEAT=seat0\nVTNR=7\n";
        // The user's record: that session is the user's graphical one.
        records[systemd() / "users" / uid] = "NAME=someone\nSTATE=active\nDISPLAY=" + console->id +
                                             "\nSESSIONS=" + console->id + "\nSEATS=seat0\nACTIVE_SESSIONS=" +
                                             console->id + "\nONLINE_SESSIONS=" + console->id +
                                             "\nACTIVE_SEATS=seat0\nONLINE_SEATS=seat0\n";
    }
    // Written beside the records' folders, on the same file system, so that
    // sd-login's listings never meet a half-made one. The seat, which names
    // the console's session, comes last: a reader sees the old console or
    // the new one, never a seat whose session is not there yet (which it
    // would take for nobody at the console).
    const fs::path staging = systemd() / "staging";
    // staging lies beside the record folders, so each rename stays on one file system.
    for (const char* folder : {"seats", "sessions", "users", "staging"})
        fs::create_directories(systemd() / folder);
    // Two passes: first every record outside seats, then the seat, so the seat is written last.
    for (const bool seats : {false, true})
        for (const auto& [file, contents] : records) {
            if ((file.parent_path().filename() == "seats") != seats)
                continue;
            const fs::path made = staging / file.filename();
            writeFile(made, contents);
            // The rename replaces the record in one step, so a reader sees either the old one or
            // the new one.
            fs::rename(made, file);
        }
    // Only sessions and users are pruned. seat0 is rewritten each time.
    for (const char* folder : {"sessions", "users"})
        for (const auto& entry : fs::directory_iterator(systemd() / folder))
            if (!records.count(entry.path()))
                fs::remove(entry.path());
}

// Truncating keeps the same file, which is the one the daemon's bind mount refers to; a file
// renamed into place would not reach the mount.
void DaemonHarness::setBootID(const std::string& bootID)
{
    // Rewritten in place: the daemon's namespace has this very file mounted.
    std::ofstream(bootIDFile(), std::ios::trunc) << bootID << "\n";
}

// On timeout, the throw carries every log line read so far.
void DaemonHarness::start(std::chrono::milliseconds timeout)
{
    launch();
    if (!waitForLog("Listening on ", timeout)) {
        std::string seen;
        for (const std::string& line : logLines())
            seen += "\n  " + line;
        throw std::runtime_error("the daemon did not start listening:" + seen);
    }
}

// The daemon's exit status, or none when it is still running at the timeout.
std::optional<int> DaemonHarness::runToEnd(std::chrono::milliseconds timeout)
{
    launch();
    return daemon_->waitFor(timeout);
}

// A daemon that is still running is refused. One that has stopped is replaced.
void DaemonHarness::launch()
{
    if (daemon_ && daemon_->running())
        throw std::runtime_error("the daemon is already running");
    // The daemon's standard error is appended here.
    const fs::path log = root_ / "daemon.log";
    // Mounts made here exist only in the daemon's namespace.
    std::string script =
        "set -e\n"
        "mount --bind " + shellQuoted((root_ / "passwd").string()) + " /etc/passwd\n"
        "if [ ! -d /run/systemd ]; then mount -t tmpfs -o mode=0755 tmpfs /run; mkdir /run/systemd; fi\n"
        "mount --bind " + shellQuoted(systemd().string()) + " /run/systemd\n"
        "mount --bind " + shellQuoted(bootIDFile().string()) + " /proc/sys/kernel/random/boot_id\n";
    // Extra bind mounts from the options, each made after the fixed ones.
    for (const auto& [folder, target] : options_.bindMounts)
        script += "mount --bind " + shellQuoted(folder.string()) + " " + shellQuoted(target) + "\n";
    // The shell is replaced by the daemon. unshare without --fork also runs its command in its own
    // process, so pid() is the daemon's own, which nsenter --target relies on.
    script += "exec " + shellQuoted(daemonPath()) + " --foreground 2>>" + shellQuoted(log.string()) + "\n";
    // env sets (and so replaces) what the test process may have itself; the
    // XDG folders cleared leave the development folders below home().
    std::vector<std::string> command{"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + runtimeDirectory().string(),
                                     "HOME=" + home().string(), "LANG=C.UTF-8", "TZ=UTC", "XDG_STATE_HOME=",
                                     "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="};
    // Extra entries come after the defaults, and env applies them in order, so an extra entry with
    // the same name wins.
    command.insert(command.end(), options_.extraEnvironment.begin(), options_.extraEnvironment.end());
    for (const char* part : {"/usr/bin/unshare", "--mount", "--propagation", "private"})
        command.emplace_back(part);
    if (options_.privateNetwork)
        command.emplace_back("--net");
    for (const char* part : {"/bin/sh", "-c"})
        command.emplace_back(part);
    command.push_back(script);
    // Truncated for each launch, so the log readers see only this run.
    std::ofstream(log, std::ios::trunc).close();
    BackgroundProcess::Options options;
    options.showErrors = true;
    daemon_ = std::make_unique<BackgroundProcess>("/usr/bin/env", command, options);
}

// -1 when the daemon was never launched. Otherwise it is the same as BackgroundProcess::stop.
int DaemonHarness::stop(int signal)
{
    if (!daemon_)
        return -1;
    return daemon_->stop(signal);
}

bool DaemonHarness::running()
{
    return daemon_ && daemon_->running();
}

pid_t DaemonHarness::pid() const
{
    return daemon_ ? daemon_->pid() : -1;
}

std::vector<std::string> DaemonHarness::logLines()
{
    std::istringstream text(readFile(root_ / "daemon.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// Rereads the whole log on each poll. It stops early once the daemon is no longer running,
// returning none unless the text had already appeared.
std::optional<std::string> DaemonHarness::waitForLog(const std::string& text, std::chrono::milliseconds timeout)
{
    std::optional<std::string> found;
    waitUntil(
        [&] {
            for (const std::string& line : logLines())
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            return !running();
        },
        timeout);
    return found;
}

// Counts matching lines, not occurrences: a line holding the text twice counts once.
std::size_t DaemonHarness::countLog(const std::string& text)
{
    std::size_t count = 0;
    for (const std::string& line : logLines())
        count += line.find(text) != std::string::npos;
    return count;
}

namespace {

// Whether the process runs (neither gone nor a zombie), read from /proc
// so that any thread may ask while another reaps it.
bool alive(pid_t pid)
{
    // The state is the character after the ") " that follows the command name. rfind is used
    // because the name itself may hold ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return pid > 0 && end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z' &&
           text[end + 2] != 'X';
}

} // namespace

// The log's size is taken before the signal, so only what comes after it is searched. A missing
// log counts from 0.
std::string DaemonHarness::accountingLine(std::chrono::milliseconds timeout)
{
    const std::string prefix = "Accounting of local clients:";
    // Only what is written after the signal is read (the log of a hostile
    // case can be large).
    const fs::path log = root_ / "daemon.log";
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(log, unknown);
    const std::uintmax_t before = unknown ? 0 : size;
    // Empty when there is no daemon or the signal fails.
    if (!daemon_ || !daemon_->signal(SIGUSR1))
        return {};
    // The first such line after it, once it is written whole.
    std::string found;
    std::string text;
    std::uintmax_t readUpTo = before;
    waitUntil(
        [&] {
            std::ifstream in(log, std::ios::binary);
            // Each poll reads only bytes past readUpTo and adds them to text, so readUpTo moves
            // forward by what has been gathered.
            in.seekg(static_cast<std::streamoff>(readUpTo));
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            readUpTo = before + text.size();
            const std::size_t at = text.find(prefix);
            // A line counts only once its line feed is written, so a half-written line is never
            // returned.
            const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos) {
                // The search goes back from the prefix to the line feed before it, so anything
                // ahead of the prefix on that line is kept.
                const std::size_t start = text.rfind('\n', at);
                const std::size_t from = start == std::string::npos ? 0 : start + 1;
                found = text.substr(from, end - from);
                return true;
            }
            // Stops waiting once the daemon is gone, leaving found empty.
            return !alive(pid());
        },
        timeout);
    return found;
}

// Opens `clients` connections at once, each sending one ping. The context stops when every send
// has completed, and run_for bounds the whole burst. Returns how many pings got a reply.
int DaemonHarness::pingBurst(int clients, std::chrono::seconds timeout)
{
    const std::string ping = XPCCodec::encode(DaemonRequest(DaemonRequest::Ping{}));
    asio::io_context context;
    std::vector<std::shared_ptr<Connection>> connections;
    int answered = 0;
    int ended = 0;
    for (int i = 0; i < clients; ++i) {
        auto connection = Connection::connect(context.get_executor(), socketPath().string());
        connection->start({});
        connection->send(ping, [&, clients](SendResult result) {
            // Callbacks run on this thread inside run_for, so plain counters are enough.
            answered += result.reply.has_value();
            if (++ended == clients)
                context.stop();
        });
        connections.push_back(connection);
    }
    context.run_for(timeout);
    for (auto& connection : connections)
        connection->close();
    return answered;
}

// VmRSS is given in kB, and stol skips the spaces before the number. -1 when the line or the
// process is gone.
long DaemonHarness::residentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double DaemonHarness::cpuSeconds() const
{
    // utime plus stime in clock ticks, divided by ticks per second: 250 ticks at 100 per second is
    // 2.5 s.
    std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces and ends with
    // the last ')': the state is the first, utime the 12th and stime the 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same runtime folder as the daemon's, so clients find its socket. The cleared XDG folders
// match what the daemon was given.
std::vector<std::string> DaemonHarness::clientEnvironment() const
{
    return {"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + runtimeDirectory().string(), "XDG_STATE_HOME=",
            "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="};
}

// Runs the peer tool once with the request on its input. The tool numbers its first reply 1.
// Throws with the tool's output and the daemon's log when no reply comes.
DaemonResponse DaemonHarness::request(const DaemonRequest& request, unsigned uid)
{
    ChildOptions options;
    options.input = XPCCodec::encode(request) + "\n";
    const ChildResult result =
        runChild(peerPath(), {"--socket", socketPath().string(), "--uid", std::to_string(uid)}, options);
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("reply 1 ", 0) == 0)
            return XPCCodec::decode<DaemonResponse>(line.substr(8));
    std::string seen;
    for (const std::string& line : logLines())
        seen += "\n  " + line;
    throw std::runtime_error("no reply from the daemon: " + result.out + result.err + "\ndaemon:" + seen);
}

std::unique_ptr<TestPeer> DaemonHarness::peer(unsigned uid, const std::vector<std::string>& answers)
{
    return std::make_unique<TestPeer>(socketPath(), uid, answers);
}

// A peer whose hello has been acknowledged. Throws with the encoded response otherwise.
std::unique_ptr<TestPeer> DaemonHarness::agent(const AgentHello& hello, unsigned uid,
                                               const std::vector<std::string>& answers)
{
    auto agent = peer(uid, answers);
    const int number = agent->send(DaemonRequest::Hello{hello});
    const DaemonResponse response = agent->reply(number);
    if (!response.as<DaemonResponse::HelloAcknowledged>())
        throw std::runtime_error("hello not acknowledged: " + XPCCodec::encode(response));
    return agent;
}

namespace {

// setpriv's arguments that run the tool as `uid` with the clients' environment.
std::vector<std::string> cliAsUser(const std::vector<std::string>& environment,
                                   const std::vector<std::string>& arguments, unsigned uid)
{
    // setpriv arguments: the uid doubles as the gid and supplementary groups are dropped, then env
    // sets the client environment before the tool.
    std::vector<std::string> command{"--reuid", std::to_string(uid), "--regid", std::to_string(uid),
                                     "--clear-groups", "/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(cliPath());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace

std::vector<std::string> DaemonHarness::cliArguments(const std::vector<std::string>& arguments, unsigned uid) const
{
    return cliAsUser(clientEnvironment(), arguments, uid);
}

ChildResult DaemonHarness::cli(const std::vector<std::string>& arguments, unsigned uid)
{
    return runChild("/usr/bin/setpriv", cliArguments(arguments, uid));
}

ChildResult DaemonHarness::cliBesideDaemon(const std::vector<std::string>& arguments, unsigned uid)
{
    if (!running())
        throw std::runtime_error("the daemon is not running");
    // nsenter joins the daemon's mount namespace, so the tool sees the same user database and
    // login records the daemon sees.
    std::vector<std::string> command{"--target", std::to_string(pid()), "--mount", "/usr/bin/setpriv"};
    for (std::string& part : cliAsUser(clientEnvironment(), arguments, uid))
        command.push_back(std::move(part));
    return runChild("/usr/bin/nsenter", command);
}

ChildResult DaemonHarness::inDaemonNetwork(const std::string& program, const std::vector<std::string>& arguments)
{
    if (!running())
        throw std::runtime_error("the daemon is not running");
    // Joins only the daemon's network namespace, which is separate from the test's when
    // privateNetwork was set.
    std::vector<std::string> command{"--target", std::to_string(pid()), "--net", program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runChild("/usr/bin/nsenter", command);
}

} // namespace tallowick::test

namespace tallowick::test {

// MARK: - The real agent

AgentProcess::AgentProcess(const std::vector<std::string>& command, fs::path log)
    : process_(command.front(), std::vector<std::string>(command.begin() + 1, command.end())), log_(std::move(log))
{
}

// The whole agent log as written so far.
std::string AgentProcess::log() const
{
    return readFile(log_);
}

std::string DaemonHarness::agentPath()
{
    return std::string(TALLOWICK_BINARY_DIR) + "/TallowickAgent/TallowickAgent";
}

// The names match passwdFor's entries. Each home is created once, mode 0700 and owned by its user.
// A failed chown throws.
fs::path DaemonHarness::userHome(unsigned uid)
{
    const fs::path home = root_ / (uid == 1001 ? "alice" : uid == 1002 ? "bob" : "home-" + std::to_string(uid));
    if (!fs::exists(home)) {
        fs::create_directories(home);
        ::chmod(home.c_str(), 0700);
        if (::chown(home.c_str(), uid, uid) != 0)
            throw std::runtime_error("cannot hand " + home.string() + " to its user");
    }
    return home;
}

fs::path DaemonHarness::runtime(unsigned uid)
{
    // Each user's runtime folder holds a link to the daemon's socket under the same name.
    const fs::path folder = root_ / ("runtime-" + std::to_string(uid));
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
        // The socket is found by its name in the user's runtime folder; the
        // link stays good when the daemon makes the socket afresh.
        fs::create_symlink(socketPath(), folder / socketPath().filename());
        ::chmod(folder.c_str(), 0700);
        // lchown changes the link itself, not the socket it points to.
        if (::lchown((folder / socketPath().filename()).c_str(), uid, uid) != 0 ||
            ::chown(folder.c_str(), uid, uid) != 0)
            throw std::runtime_error("cannot hand " + folder.string() + " to its user");
    }
    return folder;
}

std::unique_ptr<PrivateBus> DaemonHarness::userBus(unsigned uid)
{
    // dbus-daemon wants its user in the user database: the test's copy.
    const std::string id = std::to_string(uid);
    // The trailing "sh" becomes $0, so the bus command appended after it arrives as "$@". The
    // passwd mount lives only in the namespace unshare creates.
    const std::string script = "mount --bind " + shellQuoted((root_ / "passwd").string()) +
                               " /etc/passwd && exec /usr/bin/setpriv --reuid " + id + " --regid " + id +
                               " --clear-groups --pdeathsig KILL \"$@\"";
    return std::make_unique<PrivateBus>(std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation",
                                                                 "private", "/bin/sh", "-c", script, "sh"});
}

std::unique_ptr<AgentProcess> DaemonHarness::startAgent(const VirtualDisplay& display, const PrivateBus& bus,
                                                        const AgentOptions& options)
{
    std::vector<std::string> arguments;
    if (options.loginWindow)
        arguments.emplace_back("--loginwindow");
    return startAsUser(agentPath(), arguments, display, bus, options);
}

std::unique_ptr<AgentProcess> DaemonHarness::startAsUser(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         const VirtualDisplay& display, const PrivateBus& bus,
                                                         const AgentOptions& options)
{
    if (!running())
        throw std::runtime_error("the daemon is not running");
    const unsigned uid = options.uid;
    const std::string id = std::to_string(uid);
    // Each agent gets its own number, which names its log and cgroup files.
    const int number = ++agentsStarted_;
    const fs::path log = root_ / ("agent-" + std::to_string(number) + ".log");
    std::ofstream(log, std::ios::trunc).close();

    // The same user names as the passwd entries.
    std::string user = "home-" + id;
    if (uid == 1001)
        user = "alice";
    else if (uid == 1002)
        user = "bob";
    // env -i clears the inherited environment, so the program sees only this list and the extras.
    std::vector<std::string> environment{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + userHome(uid).string(),
        "USER=" + user,
        "LOGNAME=" + user,
        "LANG=C.UTF-8",
        "TZ=UTC",
        "DISPLAY=" + display.name(),
        "QT_QPA_PLATFORM=xcb",
        "NO_AT_BRIDGE=1",
        "TALLOWICK_DEV=1",
        "TALLOWICK_APPEARANCE=light",
        "XDG_RUNTIME_DIR=" + runtime(uid).string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
        // The X keyboard library trips the sanitizer's strict string
        // checks, and the toolkit's teardown leaks are not the agent's.
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
    };
    environment.insert(environment.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());

    // Run by root inside the daemon's namespace: the process joins the
    // logind session asked for (a record of its cgroup, seen by whoever
    // reads /proc/<pid>/cgroup in this namespace), then becomes the user.
    std::string script = "set -e\n";
    // $$ is the shell's pid, which setpriv and the program keep through exec, so the faked cgroup
    // becomes theirs.
    if (options.logindSession) {
        const std::string scope = "/user.slice/user-" + id + ".slice/session-" + *options.logindSession + ".scope";
        const fs::path cgroup = root_ / ("agent-" + std::to_string(number) + ".cgroup");
        writeFile(cgroup, "1:name=systemd:" + scope + "\n0::" + scope + "\n");
        script += "mount --bind " + shellQuoted(cgroup.string()) + " /proc/$$/cgroup\n";
    }
    script += "exec /usr/bin/setpriv --reuid " + id + " --regid " + id +
              " --clear-groups --pdeathsig KILL /usr/bin/env -i \"$@\" 2>>" + shellQuoted(log.string()) + "\n";

    // "sh" fills $0. The environment, program and arguments after it become "$@", which env -i
    // reads as assignments followed by the command.
    std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(pid()), "--mount", "/bin/sh",
                                     "-c", script, "sh"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<AgentProcess>(command, log);
}

} // namespace tallowick::test
