/*
 * Supports the media tests with a temporary directory, file and URL helpers, a local HTTPS server
 * run as a Python child process, listing and signalling of processes through /proc, and a user
 * database swapped in for one thread. TestServer::shared builds one server per process on first
 * use. Its constructor makes or reuses the day's openssl certificates, starts the script, and
 * takes the port from the first line the script writes to a pipe. Added files, release markers and
 * requests.log all sit in the server's own temporary directory, which requestCount and
 * waitForRequest read. testOptions ties a MediaManager to that server's authority file, the
 * recording log and the test clock.
 */
#include "MediaTestSupport.hpp"

#include "Support/HelperUserDatabase.hpp"
#include "TallowickKit/System/HttpsExchange.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared so posix_spawnp can hand the test's own environment to each child.
extern char** environ;

namespace tallowick::testing {
namespace {

// Starts `argv` with stdin from /dev/null, stdout to `out` and stderr
// appended to `errors`; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, int out, const std::filesystem::path& errors)
{
    // The pointers point into the strings of `argv`, so `argv` must outlive the spawn; the
    // trailing null ends the list as exec requires.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order, so fd 2 is already the errors file when it is copied onto fd 1
    // below; the file is created with mode 0600 and appended to, never truncated.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // With a negative `out`, stdout joins stderr in the errors file.
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    // posix_spawnp searches PATH, so bare names such as "openssl" work; it returns an error number
    // instead of setting errno, and any nonzero value becomes -1.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end with its output appended to `log`; true when it
// exits with 0.
bool runQuietly(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    const pid_t pid = spawn(argv, -1, log);
    if (pid < 0)
        return false;
    int status = 0;
    // A wait broken by a signal is retried, so the status read below is the child's own exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TempDir::TempDir()
{
    // mkdtemp rewrites the six X characters in place, so on success `pattern` names the directory
    // it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-media-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Errors are dropped so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> RecordingLog::lines() const
{
    std::vector<std::string> out;
    // Each event becomes its level's raw value in upper case, a blank, then the message; a raw
    // value "warning" with message "m" gives "WARNING m".
    for (const LogEvent& event : unified->snapshot()) {
        std::string level(rawValue(event.level));
        // The cast through unsigned char keeps toupper defined for bytes above 127.
        for (char& c : level)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(level + " " + event.message);
    }
    return out;
}

void writeFile(const std::filesystem::path& path, const std::string& contents)
{
    // Truncation replaces earlier contents; the one check after writing catches a failed open as
    // well as a failed write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string and raises nothing.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

URL url(const std::string& text)
{
    // Throwing makes a mistyped test address fail the test at once.
    std::optional<URL> parsed = URL::parse(text);
    if (!parsed)
        throw std::runtime_error("bad test URL " + text);
    return *parsed;
}

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string digestOf(const std::string& text)
{
    // The digest comes from MediaManager::sha256, so tests compare against the exact form the
    // cache itself computes.
    return MediaManager::sha256(bytesOf(text));
}

TestServer& TestServer::shared()
{
    // A function-local static: one server per process, started on first call and stopped by its
    // destructor at exit.
    static TestServer server;
    return server;
}

namespace {

// A certificate authority and a certificate for "localhost" and 127.0.0.1
// that it signed, made once a day for the whole build tree: every test runs
// in a process of its own, and making keys in each would cost more than the
// test. A directory appears complete or not at all (made aside, renamed).
std::filesystem::path testCertificates()
{
    using namespace std::chrono;
    // Whole UTC days since the epoch; 49 hours after it gives day 2. The certificates last three
    // days, so a set from today or yesterday is still valid.
    const long day = static_cast<long>(duration_cast<hours>(system_clock::now().time_since_epoch()).count() / 24);
    const std::filesystem::path base = std::filesystem::path(TALLOWICK_BINARY_DIR) / "test-media-certificates";
    const std::filesystem::path ready = base / std::to_string(day);
    if (std::filesystem::exists(ready / "server.pem"))
        return ready;

    // The set is made in a dot-named directory under `base`, which the pruning below skips, and
    // appears only through the rename.
    std::filesystem::create_directories(base);
    std::string pattern = (base / ".making-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path root = pattern;
    const std::filesystem::path log = root / "openssl.log";
    writeFile(root / "leaf.cnf",
              "basicConstraints=CA:FALSE\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string ec = "ec:" + (root / "curve.pem").string();
    // Curve parameters, then a self-signed authority marked CA:TRUE with keyCertSign, then a key
    // and request for localhost, then the authority signs it with leaf.cnf's names; && stops at
    // the first step that fails.
    const bool made =
        runQuietly({"openssl", "ecparam", "-name", "prime256v1", "-out", (root / "curve.pem").string()}, log) &&
        runQuietly({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", (root / "ca.key").string(),
                    "-out", (root / "ca.pem").string(), "-days", "3", "-subj", "/CN=Tallowick Test Authority",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                   log) &&
        runQuietly({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", (root / "server.key").string(), "-out",
                    (root / "server.csr").string(), "-subj", "/CN=localhost"},
                   log) &&
        runQuietly({"openssl", "x509", "-req", "-in", (root / "server.csr").string(), "-CA", (root / "ca.pem").string(),
                    "-CAkey", (root / "ca.key").string(), "-CAcreateserial", "-out", (root / "server.pem").string(),
                    "-days", "3", "-extfile", (root / "leaf.cnf").string()},
                   log);
    std::error_code ignored;
    // The openssl log is read before its directory goes, so the exception carries the output.
    if (!made) {
        const std::string output = readFile(log);
        std::filesystem::remove_all(root, ignored);
        throw std::runtime_error("cannot make test certificates: " + output);
    }
    // Another test process may have won the race; its set serves as well.
    if (::rename(root.c_str(), ready.c_str()) != 0)
        std::filesystem::remove_all(root, ignored);
    // Removes each non-dot set older than yesterday; on day 100, sets 98 and earlier go while 99
    // stays for a process that picked it just before midnight.
    for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.front() != '.' && std::atol(name.c_str()) < day - 1)
            std::filesystem::remove_all(entry.path(), ignored);
    }
    return ready;
}

// The system's own interpreter starts several times faster than a wrapper
// such as a version manager's shim.
std::string python()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

TestServer::TestServer()
{
    // The root keeps the served files under files/, beside server.log, requests.log and release
    // markers.
    const std::filesystem::path root = dir_.path();
    std::filesystem::create_directories(root / "files");
    const std::filesystem::path certificates = testCertificates();
    caFile_ = certificates / "ca.pem";

    // O_CLOEXEC keeps the read end out of the child, which gets the write end only as its stdout;
    // the parent closes its own write end so the read below ends at EOF if the child dies.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = std::string(TALLOWICK_FIXTURES) + "/media/https_server.py";
    pid_ = spawn({python(), script, root.string(), (certificates / "server.pem").string(),
                  (certificates / "server.key").string()},
                 out[1], root / "server.log");
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c;
    // Reads one byte at a time up to the first newline, so nothing past the port line is taken.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, which counts as the server not having
    // started; server.log then says why.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0)
        throw std::runtime_error("the test server did not start: " + readFile(root / "server.log"));
}

TestServer::~TestServer()
{
    // SIGTERM, then waitpid reaps the child so no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string TestServer::url(const std::string& path) const
{
    return "https://localhost:" + std::to_string(port_) + path;
}

std::string TestServer::otherHostURL(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::addFile(const std::string& name, const std::string& contents) const
{
    writeFile(dir_.path() / "files" / name, contents);
}

void TestServer::release(const std::string& name) const
{
    // An empty release-<name> marker; the tests write it after waitForRequest on a /gate/ path to
    // let that request finish.
    writeFile(dir_.path() / ("release-" + name), "");
}

int TestServer::requestCount(const std::string& path) const
{
    // Counts lines equal to the whole path, query included, so "/files/owned-400.png?fits" is
    // counted apart from "?past"; a missing log gives 0.
    std::ifstream in(dir_.path() / "requests.log");
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line == path)
            ++count;
    return count;
}

void TestServer::waitForRequest(const std::string& path) const
{
    // Polls every 5 ms for up to 30 seconds and returns quietly on timeout, leaving the test's
    // next checks to fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requestCount(path) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::filesystem::path standInHelper()
{
    return std::filesystem::path(TALLOWICK_BINARY_DIR) / "tests" / "tallowick-test-https";
}

namespace {

// One process's entry, none when it has gone (or is no process).
std::optional<ProcessEntry> processEntry(const std::filesystem::path& folder)
{
    std::ifstream in(folder / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ..."; comm may hold blanks and ")".
    const std::size_t open = stat.find('(');
    // rfind finds the last ')' because comm may hold one; "12 (a) b) S 1" gives name "a) b", state
    // 'S' and parent 1.
    const std::size_t close = stat.rfind(')');
    ProcessEntry process;
    long parent = 0;
    if (open == std::string::npos || close == std::string::npos || close < open ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld", &process.state, &parent) != 2)
        return std::nullopt;
    // Entries without a stat file read as an empty line and were refused above, so only process
    // folders get here.
    process.pid = static_cast<pid_t>(std::atol(stat.c_str()));
    process.name = stat.substr(open + 1, close - open - 1);
    process.parent = static_cast<pid_t>(parent);
    return process;
}

} // namespace

std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored))
        if (std::optional<ProcessEntry> process = processEntry(entry.path()))
            found.push_back(std::move(*process));
    return found;
}

bool signalListed(const ProcessEntry& listed, int signal)
{
    // Fails when the process has already gone, and then nothing is sent.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, listed.pid, 0));
    if (pidfd < 0)
        return false;
    // Opened first, checked after: if the number still names the listed
    // process now, the pidfd is that process's, and stays so.
    const std::optional<ProcessEntry> now = processEntry("/proc/" + std::to_string(listed.pid));
    const bool same = now && now->name == listed.name && now->parent == listed.parent;
    const bool sent = same && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

// Zombies are left out since they have already exited.
std::vector<pid_t> processesNamed(const std::string& name)
{
    std::vector<pid_t> found;
    for (const ProcessEntry& process : processes())
        if (process.name == name && process.state != 'Z')
            found.push_back(process.pid);
    return found;
}

unsigned unusedSystemId()
{
    std::set<unsigned> used;
    // The third colon-separated field of each line is a uid in passwd and a gid in group; both go
    // into one set.
    for (const char* file : {"/etc/passwd", "/etc/group"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string name, password, id;
            if (std::getline(fields, name, ':') && std::getline(fields, password, ':') && std::getline(fields, id, ':'))
                used.insert(static_cast<unsigned>(std::atol(id.c_str())));
        }
    }
    // Counts down from 990 to the first number neither file uses.
    unsigned id = 990;
    while (used.contains(id))
        --id;
    return id;
}

bool withUserDatabase(std::optional<unsigned> helperId, const std::function<void()>& work)
{
    // Needs root for unshare and mount; false means `work` never ran.
    if (::geteuid() != 0)
        return false;
    const std::string entries = test::userDatabaseWithHelper(helperId);

    bool entered = false;
    std::exception_ptr failure;
    // A mount namespace of one thread's own: the rest of this process, and
    // every other process, keeps the real user database.
    std::thread inside([&] {
        // Written to a private temporary file, made 0644 so processes of other users can read the
        // bound copy.
        char path[] = "/tmp/tallowick-passwd-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0)
            return;
        const bool written = ::write(fd, entries.data(), entries.size()) == static_cast<ssize_t>(entries.size());
        ::fchmod(fd, 0644);
        ::close(fd);
        // The recursive private remount keeps the bind mount from propagating out of the new
        // namespace; unlinking afterwards leaves the bound file readable through the mount.
        entered = written && ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount(path, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
        ::unlink(path);
        if (!entered)
            return;
        // An exception escaping a std::thread would end the process, so it is caught here and
        // rethrown on the calling thread after join.
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure)
        std::rethrow_exception(failure);
    // False when any setup step failed, in which case `work` did not run.
    return entered;
}

Branding localBranding()
{
    Branding branding;
    // Only "localhost" is allowed, matching TestServer::url.
    branding.allowedMediaHosts = {"localhost"};
    return branding;
}

MediaManagerOptions testOptions(RecordingLog& log, const Clock* clock)
{
    MediaManagerOptions options;
    // Reading caFile starts the shared server if no test has yet.
    options.transfer.caFile = TestServer::shared().caFile();
    options.log = &log.log;
    options.clock = clock;
    return options;
}

}  // namespace tallowick::testing
