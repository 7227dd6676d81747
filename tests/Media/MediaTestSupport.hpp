#pragma once

// What the media cache tests share: temporary directories, a logger that
// records, a loop to run the cache's coroutines on, and a real local HTTPS
// server with its own certificate authority.

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Media/MediaManager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

namespace tallowick::testing {

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class RecordingUnifiedLog final : public UnifiedLog {
public:
    void write(const LogEvent& event, const std::string&) override
    {
        std::lock_guard guard(lock);
        events.push_back(event);
    }
    std::vector<LogEvent> snapshot() const
    {
        std::lock_guard guard(lock);
        return events;
    }

private:
    mutable std::mutex lock;
    std::vector<LogEvent> events;
};

// A logger whose every event the test can read back as "LEVEL message".
class RecordingLog {
public:
    RecordingLog() : unified(std::make_shared<RecordingUnifiedLog>()), log(unified, -1) {}
    std::vector<std::string> lines() const;
    std::shared_ptr<RecordingUnifiedLog> unified;
    Log log;
};

// Runs one coroutine to its end on `context` and returns its result.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> work)
{
    if constexpr (std::is_void_v<T>) {
        auto result = asio::co_spawn(context, std::move(work), asio::use_future);
        context.restart();
        context.run();
        result.get();
    } else {
        // co_spawn needs a default value for its result; Dialog has none.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        auto result = asio::co_spawn(context, wrapped(std::move(work)), asio::use_future);
        context.restart();
        context.run();
        return std::move(*result.get());
    }
}

// A file written with `contents`.
void writeFile(const std::filesystem::path& path, const std::string& contents);
std::string readFile(const std::filesystem::path& path);
std::vector<std::uint8_t> bytesOf(const std::string& text);
// The SHA-256 of `text` as the cache writes it.
std::string digestOf(const std::string& text);
// The parsed form of a URL the test writes out; throws on a bad one.
URL url(const std::string& text);

// The HTTPS server of tests/fixtures/media/https_server.py on 127.0.0.1, with
// a certificate for "localhost" and 127.0.0.1 signed by a throwaway test
// authority (made once a day per build tree). One server per test process;
// started on first use.
class TestServer {
public:
    static TestServer& shared();
    ~TestServer();

    // "https://localhost:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // "https://127.0.0.1:<port>" followed by `path`: the same server under a
    // host the tests do not allow.
    std::string otherHostURL(const std::string& path) const;
    const std::filesystem::path& caFile() const { return caFile_; }

    // Serves `contents` under /files/<name>.
    void addFile(const std::string& name, const std::string& contents) const;
    // Lets /gate/<name> and /stall/<name> go on.
    void release(const std::string& name) const;
    // How many requests had exactly this path (query included).
    int requestCount(const std::string& path) const;
    // Waits (polling) until a request with this path came in.
    void waitForRequest(const std::string& path) const;

private:
    TestServer();
    TempDir dir_;
    std::filesystem::path caFile_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The stand-in HTTPS helper (tests/Support/tools/tallowick-test-https.cpp).
std::filesystem::path standInHelper();

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
    pid_t pid = -1;
    std::string name;  // comm: at most 15 bytes
    char state = 0;    // 'Z' for a zombie
    pid_t parent = -1;
};
std::vector<ProcessEntry> processes();

// Sends `signal` to a process as listed, only while its number still names
// it (never to one that took the number after it ended); false when it is
// gone.
bool signalListed(const ProcessEntry& listed, int signal);

// The processes that are alive (zombies do not count) and named `name`.
std::vector<pid_t> processesNamed(const std::string& name);

// A uid and gid that no entry of the user database has.
unsigned unusedSystemId();

// Runs `work` on a thread of its own in a private mount namespace whose
// /etc/passwd is this machine's without the HTTPS helper's user, plus that
// user with uid and gid `helperId` when given; what runs there (a loop and
// the programs it starts) sees that user database. False when this cannot
// be done (root only); what `work` throws is thrown here.
bool withUserDatabase(std::optional<unsigned> helperId, const std::function<void()>& work);

// A branding that allows the test server's "localhost" only.
Branding localBranding();

// Options that trust the test server and log to `log`.
MediaManagerOptions testOptions(RecordingLog& log, const Clock* clock = nullptr);

}  // namespace tallowick::testing
