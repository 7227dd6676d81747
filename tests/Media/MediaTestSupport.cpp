#include "MediaTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tallowick::testing {
namespace {

// Runs a program to its end with output to `log`; true when it exits with 0.
bool runQuietly(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-media-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> RecordingLog::lines() const
{
    std::vector<std::string> out;
    for (const LogEvent& event : unified->snapshot()) {
        std::string level(rawValue(event.level));
        for (char& c : level)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(level + " " + event.message);
    }
    return out;
}

void writeFile(const std::filesystem::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TestServer& TestServer::shared()
{
    static TestServer server;
    return server;
}

TestServer::TestServer()
{
    const std::filesystem::path root = dir_.path();
    const std::filesystem::path log = root / "openssl.log";
    std::filesystem::create_directories(root / "files");
    writeFile(root / "leaf.cnf",
              "basicConstraints=CA:FALSE\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    caFile_ = root / "ca.pem";
    const std::string ec = "ec:" + (root / "curve.pem").string();
    const bool made =
        runQuietly({"openssl", "ecparam", "-name", "prime256v1", "-out", (root / "curve.pem").string()}, log) &&
        runQuietly({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", (root / "ca.key").string(),
                    "-out", caFile_.string(), "-days", "2", "-subj", "/CN=Tallowick Test Authority", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                   log) &&
        runQuietly({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", (root / "server.key").string(), "-out",
                    (root / "server.csr").string(), "-subj", "/CN=localhost"},
                   log) &&
        runQuietly({"openssl", "x509", "-req", "-in", (root / "server.csr").string(), "-CA", caFile_.string(),
                    "-CAkey", (root / "ca.key").string(), "-CAcreateserial", "-out", (root / "server.pem").string(),
                    "-days", "2", "-extfile", (root / "leaf.cnf").string()},
                   log);
    if (!made)
        throw std::runtime_error("cannot make test certificates: " + readFile(log));

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = std::string(TALLOWICK_FIXTURES) + "/media/https_server.py";
    std::vector<std::string> argv = {"python3", script, root.string(), (root / "server.pem").string(),
                                     (root / "server.key").string()};
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0)
        throw std::runtime_error("the test server did not start: " + readFile(root / "server.log"));
}

TestServer::~TestServer()
{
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
    writeFile(dir_.path() / ("release-" + name), "");
}

int TestServer::requestCount(const std::string& path) const
{
    std::ifstream in(dir_.path() / "requests.log");
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line == path)
            ++count;
    return count;
}

void TestServer::waitForRequest(const std::string& path) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requestCount(path) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Branding localBranding()
{
    Branding branding;
    branding.allowedMediaHosts = {"localhost"};
    return branding;
}

MediaManagerOptions testOptions(RecordingLog& log, const Clock* clock)
{
    MediaManagerOptions options;
    options.transfer.caFile = TestServer::shared().caFile();
    options.log = &log.log;
    options.clock = clock;
    return options;
}

}  // namespace tallowick::testing
