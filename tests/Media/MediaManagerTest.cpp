#include "TallowickKit/Media/MediaManager.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include "MediaTestSupport.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/Polling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

namespace tallowick {
namespace {

using namespace tallowick::testing;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

template <typename T>
bool isReady(const std::future<T>& future)
{
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The FIFO at `path` opened for writing once a reader has it open. Without
// one an open that does not wait fails, so it is tried again until it
// succeeds, or until `ended` says that the reading side has finished
// without opening it, or for at most 30 s: then none.
UniqueFd openWhenRead(const std::filesystem::path& path, const std::function<bool()>& ended)
{
    UniqueFd writer;
    test::waitUntil([&] {
        writer.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer || ended();
    });
    if (writer)
        ::fcntl(writer.get(), F_SETFL, ::fcntl(writer.get(), F_GETFL) & ~O_NONBLOCK);
    return writer;
}

void writeAll(const UniqueFd& file, const std::string& text)
{
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// One cache over a fresh directory, a recording logger and a clock the test moves.
class MediaManagerTest : public ::testing::Test {
protected:
    TempDir dir;
    RecordingLog log;
    ManualClock clock{Date::fromUnixTime(static_cast<double>(std::time(nullptr)))};
    asio::io_context context;
    const TestServer& server = TestServer::shared();
    std::shared_ptr<MediaManager> cache = make(testOptions(log, &clock));

    std::shared_ptr<MediaManager> make(MediaManagerOptions options)
    {
        return MediaManager::create(context.get_executor(), dir.path() / "Media", std::move(options));
    }

    std::filesystem::path fetch(const std::string& address, std::optional<std::string> sha256 = std::nullopt,
                                std::int64_t maxBytes = 1'000'000, std::shared_ptr<MediaManager> on = nullptr)
    {
        std::shared_ptr<MediaManager> target = on ? on : cache;
        return run(context, target->fetch(url(address), std::move(sha256), localBranding(), maxBytes));
    }

    // The failure of a fetch: its type must be MediaError and its text `expected`.
    void expectFetchError(const std::string& address, const std::string& expected,
                          std::optional<std::string> sha256 = std::nullopt, std::int64_t maxBytes = 1'000'000)
    {
        try {
            fetch(address, std::move(sha256), maxBytes);
            ADD_FAILURE() << "no error for " << address;
        } catch (const MediaError& error) {
            EXPECT_EQ(error.description(), expected);
        }
    }

    std::vector<std::filesystem::path> cacheFiles() const
    {
        std::vector<std::filesystem::path> files;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "Media", ignored))
            files.push_back(entry.path().filename());
        return files;
    }
};

// MARK: - Static helpers

TEST(MediaPolicy, scheme_is_checked_before_the_host)
{
    Branding branding = localBranding();
    struct Case {
        const char* url;
        std::optional<MediaError::Kind> error;
    };
    const Case cases[] = {
        {"https://localhost/a.png", std::nullopt},
        {"HTTPS://LOCALHOST/a.png", std::nullopt},
        {"http://localhost/a.png", MediaError::Kind::insecureScheme},
        {"ftp://localhost/a.png", MediaError::Kind::insecureScheme},
        {"//localhost/a.png", MediaError::Kind::insecureScheme},
        {"http://elsewhere.example/a.png", MediaError::Kind::insecureScheme},
        {"https:/a.png", MediaError::Kind::hostNotAllowed},
        {"https://elsewhere.example/a.png", MediaError::Kind::hostNotAllowed},
        {"https://localhost.example/a.png", MediaError::Kind::hostNotAllowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::optional<MediaError> error = MediaManager::checkPolicy(url(c.url), branding);
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (error) {
            EXPECT_EQ(error->kind(), *c.error);
            EXPECT_EQ(error->text(), c.url);
        }
    }
    EXPECT_EQ(MediaManager::checkPolicy(url("https://localhost/a.png"), Branding{})->kind(),
              MediaError::Kind::hostNotAllowed);
}

TEST(MediaDigest, digests_of_bytes_and_files_are_lowercase_hex)
{
    EXPECT_EQ(MediaManager::sha256(bytesOf("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(MediaManager::sha256(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TempDir dir;
    writeFile(dir.path() / "empty", "");
    EXPECT_EQ(MediaManager::sha256(dir.path() / "empty"), MediaManager::sha256(bytesOf("")));
    EXPECT_EQ(MediaManager::sha256(dir.path() / "missing"), std::nullopt);

    // Larger than one read chunk, so the running digest spans several reads.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    big[1024 * 1024] = 'z';
    writeFile(dir.path() / "big", big);
    EXPECT_EQ(MediaManager::sha256(dir.path() / "big"), MediaManager::sha256(bytesOf(big)));
}

TEST(MediaSniffing, signatures_choose_the_extension)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* extension;
    };
    auto box = [](const char* brand, std::size_t size = 12) {
        std::vector<std::uint8_t> b = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(brand[i]));
        b.resize(size);
        return b;
    };
    const Case cases[] = {
        {"png", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A}, "png"},
        {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, "jpg"},
        {"gif", bytesOf("GIF89a"), "gif"},
        {"pdf", bytesOf("%PDF-1.7"), "pdf"},
        {"heic brand", box("heix"), "heic"},
        {"mif1 brand", box("mif1"), "heic"},
        {"isom brand", box("isom"), "mp4"},
        {"11 bytes of a box", box("heix", 11), "bin"},
        {"empty", {}, "bin"},
        {"text", bytesOf("hello world, this is text"), "bin"},
        {"short png prefix", {0x89, 0x50, 0x4E}, "bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MediaManager::sniffExtension(c.bytes), c.extension);
    }
}

TEST_F(MediaManagerTest, cache_names_are_the_digest_of_the_text_and_the_path_extension)
{
    const std::string logo = "https://media.example/img/Logo.PNG";
    EXPECT_EQ(cache->cachePath(url(logo)), dir.path() / "Media" / (digestOf(logo) + ".png"));

    const std::string bare = "https://media.example/img/logo";
    EXPECT_EQ(cache->cachePath(url(bare)).filename(), digestOf(bare) + ".bin");

    const auto a = cache->cachePath(url("https://media.example/a.pdf?v=1"));
    const auto b = cache->cachePath(url("https://media.example/a.pdf?v=2#top"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.extension(), ".pdf");
    EXPECT_EQ(b.extension(), ".pdf");

    // An encoded "/" or control byte in the last segment must not leave the
    // flat directory or end a name early.
    for (const char* hostile : {"https://media.example/x.%2Fetc%2Fpasswd", "https://media.example/x.p%00ng",
                                "https://media.example/x.abcdefghijklmnopq"}) {
        SCOPED_TRACE(hostile);
        const auto path = cache->cachePath(url(hostile));
        EXPECT_EQ(path.parent_path(), dir.path() / "Media");
        EXPECT_EQ(path.filename(), digestOf(hostile) + ".bin");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Media"));
}

// MARK: - Fetch

TEST_F(MediaManagerTest, a_remote_file_downloads_once_under_its_digest_name_with_mode_0644)
{
    server.addFile("once.png", "PNG bytes");
    const std::string address = server.url("/files/once.png");

    const std::filesystem::path first = fetch(address);
    EXPECT_EQ(first, cache->cachePath(url(address)));
    EXPECT_EQ(readFile(first), "PNG bytes");
    EXPECT_EQ(modeOf(first), 0644u);
    EXPECT_THAT(cacheFiles(), ElementsAre(first.filename()));

    // Answered from the cache: no request, no log line, and the smaller
    // limit plays no part without a digest.
    EXPECT_EQ(fetch(address, std::nullopt, 1), first);
    EXPECT_EQ(server.requestCount("/files/once.png"), 1);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Cached " + address));

    // A new instance over the same directory finds the file too.
    EXPECT_EQ(fetch(address, std::nullopt, 1'000'000, make(testOptions(log, &clock))), first);
    EXPECT_EQ(server.requestCount("/files/once.png"), 1);
}

TEST_F(MediaManagerTest, digests_are_checked_on_download_and_on_cache_hits)
{
    server.addFile("digest.png", "digest body");
    const std::string address = server.url("/files/digest.png");
    const std::string right = digestOf("digest body");

    expectFetchError(address, "SHA256 mismatch: " + address, std::string(64, '0'));
    EXPECT_THAT(cacheFiles(), IsEmpty());

    clock.advance(60);
    EXPECT_EQ(readFile(fetch(address, right)), "digest body");
    EXPECT_EQ(fetch(address, right), cache->cachePath(url(address)));
    EXPECT_EQ(server.requestCount("/files/digest.png"), 2);

    // A cached copy that no longer matches is thrown away and fetched again.
    writeFile(cache->cachePath(url(address)), "tampered");
    EXPECT_EQ(readFile(fetch(address, right)), "digest body");
    EXPECT_EQ(server.requestCount("/files/digest.png"), 3);

    // The digest is compared exactly: upper case never matches.
    clock.advance(60);
    std::string upper = right;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expectFetchError(address, "SHA256 mismatch: " + address, upper);
}

TEST_F(MediaManagerTest, statuses_outside_2xx_fail_with_the_code)
{
    struct Case {
        int status;
        bool passes;
    };
    const Case cases[] = {{200, true}, {299, true}, {304, false}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string address = server.url("/status/" + std::to_string(c.status));
        if (c.passes) {
            EXPECT_EQ(readFile(fetch(address)), "status body");
        } else {
            expectFetchError(address, "Download failed: HTTP " + std::to_string(c.status) + " for " + address);
        }
    }
    EXPECT_THAT(log.lines(), ::testing::Contains("ERROR Download failed: HTTP 404 for " +
                                                 server.url("/status/404")));
}

TEST_F(MediaManagerTest, policy_failures_touch_neither_network_nor_log_nor_memory)
{
    server.addFile("policy.png", "p");
    const std::string plain = "http://localhost/files/policy.png";
    expectFetchError(plain, "Only https media URLs are allowed: " + plain);
    const std::string other = server.otherHostURL("/files/policy.png");
    expectFetchError(other, "Host not in AllowedMediaHosts: " + other);
    EXPECT_EQ(server.requestCount("/files/policy.png"), 0);
    EXPECT_THAT(log.lines(), IsEmpty());

    // A host the branding no longer allows is refused even with its file cached.
    const std::string address = server.url("/files/policy.png");
    fetch(address);
    try {
        run(context, cache->fetch(url(address), std::nullopt, Branding{}, 1000));
        ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(error.description(), "Host not in AllowedMediaHosts: " + address);
    }
}

TEST_F(MediaManagerTest, the_size_limit_holds_for_announced_and_received_bytes)
{
    struct Case {
        const char* what;
        std::string path;
        std::int64_t maxBytes;
        bool passes;
    };
    const Case cases[] = {
        {"exactly the limit, announced", "/bytes/100", 100, true},
        {"one byte over, announced", "/bytes/101", 100, false},
        {"exactly the limit, unannounced", "/unannounced/100", 100, true},
        {"one byte over, unannounced", "/unannounced/101", 100, false},
        {"far over, unannounced", "/unannounced/5000000", 1000, false},
        {"zero limit, empty body", "/bytes/0", 0, true},
        {"zero limit, one byte", "/unannounced/1", 0, false},
        {"negative limit, empty body", "/unannounced/0", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string address = server.url(c.path);
        if (c.passes) {
            EXPECT_EQ(std::filesystem::file_size(fetch(address, std::nullopt, c.maxBytes)),
                      static_cast<std::uintmax_t>(c.maxBytes));
        } else {
            expectFetchError(address, "Media exceeds size limit: " + address, std::nullopt, c.maxBytes);
            EXPECT_FALSE(std::filesystem::exists(cache->cachePath(url(address))));
        }
    }
    // No partial or temporary file stays behind.
    for (const auto& name : cacheFiles())
        EXPECT_NE(name.string().front(), '.') << name;
}

TEST_F(MediaManagerTest, redirects_are_followed_by_hand_and_each_target_is_checked)
{
    server.addFile("hops.png", "after hops");
    EXPECT_EQ(readFile(fetch(server.url("/chain/5/hops.png"))), "after hops");

    const std::string six = server.url("/chain/6/hops.png");
    expectFetchError(six, "Download failed: " + six + ": Maximum (5) redirects followed");

    const std::string elsewhere = server.otherHostURL("/files/hops.png");
    const std::string toOther = server.url("/redirect?to=" + elsewhere);
    expectFetchError(toOther, "Host not in AllowedMediaHosts: " + elsewhere);

    const std::string plain = "http://localhost/files/hops.png";
    const std::string toPlain = server.url("/redirect?to=" + plain);
    expectFetchError(toPlain, "Only https media URLs are allowed: " + plain);
    EXPECT_EQ(server.requestCount("/files/hops.png"), 0);
}

TEST_F(MediaManagerTest, a_failed_url_is_refused_for_sixty_seconds_without_network_access)
{
    const std::string address = server.url("/status/503");
    const std::string text = "Download failed: HTTP 503 for " + address;
    expectFetchError(address, text);
    EXPECT_EQ(log.lines().size(), 1u);

    clock.advance(59.9);
    expectFetchError(address, text);
    EXPECT_EQ(server.requestCount("/status/503"), 1);
    EXPECT_EQ(log.lines().size(), 1u);

    clock.advance(0.1);
    expectFetchError(address, text);
    EXPECT_EQ(server.requestCount("/status/503"), 2);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(MediaManagerTest, remembered_failures_are_capped)
{
    MediaManagerOptions options = testOptions(log, &clock);
    options.maxRememberedFailures = 1;
    cache = make(options);
    const std::string first = server.url("/status/502?cap=1");
    const std::string second = server.url("/status/502?cap=2");
    expectFetchError(first, "Download failed: HTTP 502 for " + first);
    expectFetchError(second, "Download failed: HTTP 502 for " + second);
    // The older failure made room for the newer one, so the first URL is tried again.
    expectFetchError(first, "Download failed: HTTP 502 for " + first);
    EXPECT_EQ(server.requestCount("/status/502?cap=1"), 2);
    expectFetchError(first, "Download failed: HTTP 502 for " + first);
    EXPECT_EQ(server.requestCount("/status/502?cap=1"), 2);
}

TEST_F(MediaManagerTest, concurrent_fetches_of_one_url_share_one_download)
{
    server.addFile("slow.png", "slow body");
    const std::string address = server.url("/gate/slow.png");
    auto first = asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1000),
                                asio::use_future);
    auto second = asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1000),
                                 asio::use_future);
    std::thread loop([this] { context.run(); });
    server.waitForRequest("/gate/slow.png");
    server.release("slow.png");
    loop.join();

    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(server.requestCount("/gate/slow.png"), 1);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Cached " + address));
}

TEST_F(MediaManagerTest, a_joining_call_receives_the_downloads_own_failure)
{
    server.addFile("joinfail.png", "jj");
    MediaManagerOptions options = testOptions(log, &clock);
    options.transfer.idleTimeoutSeconds = 1;
    cache = make(options);
    const std::string address = server.url("/stall/joinfail.png");
    auto first = asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1000),
                                asio::use_future);
    auto second = asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1000),
                                 asio::use_future);
    context.run();
    server.release("joinfail.png");

    // The starting call turns the transport failure into a download error;
    // the joining one gets the failure as the transfer raised it.
    try {
        first.get();
        ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(error.kind(), MediaError::Kind::download);
        EXPECT_THAT(error.description(), StartsWith("Download failed: " + address + ": "));
    }
    EXPECT_THROW(second.get(), TransportError);
    EXPECT_EQ(server.requestCount("/stall/joinfail.png"), 1);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(MediaManagerTest, transport_failures_become_download_errors_with_the_clients_text)
{
    server.addFile("stall.png", "ss");
    MediaManagerOptions options = testOptions(log, &clock);
    options.transfer.idleTimeoutSeconds = 1;
    cache = make(options);
    const std::string stalled = server.url("/stall/stall.png");
    try {
        fetch(stalled);
        ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(error.kind(), MediaError::Kind::download);
        EXPECT_THAT(error.description(), StartsWith("Download failed: " + stalled + ": "));
    }
    server.release("stall.png");

    // Without the test authority the server's certificate is not trusted.
    MediaManagerOptions untrusted = testOptions(log, &clock);
    untrusted.transfer.caFile.reset();
    server.addFile("trust.png", "t");
    const std::string address = server.url("/files/trust.png");
    try {
        fetch(address, std::nullopt, 1000, make(untrusted));
        ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
        EXPECT_THAT(error.description(), StartsWith("Download failed: " + address + ": "));
        EXPECT_THAT(error.description(), HasSubstr("certificate"));
    }
    EXPECT_EQ(server.requestCount("/files/trust.png"), 0);
}

TEST_F(MediaManagerTest, passwords_in_urls_are_masked_in_log_lines_but_not_in_errors_or_names)
{
    server.addFile("secret.png", "s");
    const std::string port = server.url("").substr(std::string("https://localhost:").size());
    const std::string address = "https://ann:hunter2@localhost:" + port + "/files/secret.png";
    const std::filesystem::path file = fetch(address);
    EXPECT_EQ(file.filename(), digestOf(address) + ".png");

    const std::string failing = "https://ann:hunter2@localhost:" + port + "/status/500";
    expectFetchError(failing, "Download failed: HTTP 500 for " + failing);
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO Cached https://ann:***@localhost:" + port + "/files/secret.png",
                            "ERROR Download failed: HTTP 500 for https://ann:***@localhost:" + port + "/status/500"));
}

// MARK: - The HTTPS helper

// The soft and hard value of the limit `name` in the text of
// /proc/<pid>/limits, as "<soft> <hard>".
std::string limitValues(const std::string& limits, const std::string& name)
{
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(name + " "))
            continue;
        std::istringstream fields(line.substr(name.size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// The process of this build's test program that runs `name` as its child.
// A child of this process by its name; its pid is -1 when there is none.
ProcessEntry childNamed(const std::string& name)
{
    for (const ProcessEntry& process : processes())
        if (process.name == name && process.parent == ::getpid())
            return process;
    return {};
}

TEST_F(MediaManagerTest, downloads_leave_no_tls_library_in_this_process)
{
    server.addFile("light.png", "light");
    EXPECT_EQ(readFile(fetch(server.url("/files/light.png"))), "light");
    const std::string maps = readFile("/proc/self/maps");
    EXPECT_THAT(maps, Not(HasSubstr("libcurl")));
    EXPECT_THAT(maps, Not(HasSubstr("libssl")));
}

TEST_F(MediaManagerTest, a_helper_that_is_missing_or_gives_no_answer_fails_the_download)
{
    const std::filesystem::path missing = dir.path() / "nowhere" / "tallowick-https";
    // Started by root, the helper runs as a user of its own, who must be
    // able to reach and run them.
    const std::filesystem::path scripts = dir.path() / "scripts";
    std::filesystem::create_directories(scripts);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(scripts.c_str(), 0755);
    const auto script = [&](const char* name, const std::string& body) {
        const std::filesystem::path path = scripts / name;
        writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const struct {
        const char* what;
        std::filesystem::path helper;
        std::string detail;
    } cases[] = {
        {"missing", missing, "Failed to launch: " + missing.string() + ": No such file or directory"},
        {"silent", script("silent", "exit 3\n"), "The HTTPS helper ended without an answer (status 3)"},
        {"complaining", script("complaining", "echo 'libcurl.so.4: cannot open shared object file' >&2; exit 127\n"),
         "The HTTPS helper ended without an answer (status 127): libcurl.so.4: cannot open shared object file"},
        {"garbage", script("garbage", "echo 'status banana'; echo end\n"),
         "The HTTPS helper gave an answer that cannot be read (status 0)"},
    };
    server.addFile("boundary.png", "b");
    const std::string address = server.url("/files/boundary.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MediaManagerOptions options = testOptions(log, &clock);
        options.transfer.helper = c.helper;
        cache = make(options);
        expectFetchError(address, "Download failed: " + address + ": " + c.detail);
        EXPECT_THAT(cacheFiles(), IsEmpty());
    }
    EXPECT_EQ(server.requestCount("/files/boundary.png"), 0);
}

TEST_F(MediaManagerTest, a_helper_killed_during_the_transfer_fails_it_and_leaves_no_file)
{
    server.addFile("killed.png", "never kept");
    const std::string address = server.url("/gate/killed.png");
    auto result = asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1000),
                                 asio::use_future);
    std::thread loop([this] { context.run(); });
    server.waitForRequest("/gate/killed.png");
    const ProcessEntry helper = childNamed("tallowick-https");
    EXPECT_GT(helper.pid, 0);
    if (helper.pid > 0)
        signalListed(helper, SIGKILL);
    else
        server.release("killed.png");
    loop.join();
    server.release("killed.png");

    try {
        result.get();
        ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(error.description(),
                  "Download failed: " + address + ": The HTTPS helper ended without an answer (status 9)");
    }
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

// The caller sends the terminate signal when a download's time is up. The
// helper may be the first process of a PID namespace, which gets from
// outside only the signals it handles: it must end at that signal, not live
// on until the kill that follows.
TEST_F(MediaManagerTest, a_helper_told_to_terminate_ends_the_transfer)
{
    server.addFile("terminated.png", "never kept");
    const std::string address = server.url("/gate/terminated.png");
    auto result = asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1000),
                                 asio::use_future);
    std::thread loop([this] { context.run(); });
    server.waitForRequest("/gate/terminated.png");
    const ProcessEntry helper = childNamed("tallowick-https");
    EXPECT_GT(helper.pid, 0);
    if (helper.pid > 0)
        signalListed(helper, SIGTERM);
    // The server holds its answer back meanwhile (half a minute at most; the
    // request's own limits are no shorter): a download that fails without
    // an answer was ended by the signal. The bound only stops a hang.
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the helper did not end at the terminate signal";
    if (!ended && helper.pid > 0)
        signalListed(helper, SIGKILL);
    server.release("terminated.png");
    loop.join();

    try {
        result.get();
        ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(error.description(),
                  "Download failed: " + address + ": The HTTPS helper ended without an answer (status 143)");
    }
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

TEST_F(MediaManagerTest, the_helper_runs_as_its_own_user_under_limits_without_new_privileges)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only a helper that root starts changes its user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const unsigned own = unusedSystemId();
    // The kernel counts a limit on processes over every process of the
    // user: under nobody, which other services share, the helper keeps the
    // caller's own.
    const std::string inherited = limitValues(readFile("/proc/self/limits"), "Max processes");
    const struct {
        const char* what;
        std::optional<unsigned> helperUser;
        unsigned uid;
        unsigned gid;
        std::string processes;
    } cases[] = {
        {"its own user", own, own, own, "64 64"},
        {"nobody where its user is missing", std::nullopt, nobody->pw_uid, nobody->pw_gid, inherited},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "confined-" + std::to_string(round++) + ".png";
        server.addFile(name, "confined");
        std::string status, limits, namespaces;
        std::filesystem::path fetched;
        const bool entered = withUserDatabase(c.helperUser, [&] {
            auto result = asio::co_spawn(
                context, cache->fetch(url(server.url("/gate/" + name)), std::nullopt, localBranding(), 1000),
                asio::use_future);
            // Looked at while it waits for the server, then let go.
            std::thread observer([&] {
                server.waitForRequest("/gate/" + name);
                if (const pid_t helper = childNamed("tallowick-https").pid; helper > 0) {
                    const std::string proc = "/proc/" + std::to_string(helper);
                    status = readFile(proc + "/status");
                    limits = readFile(proc + "/limits");
                    std::error_code ignored;
                    namespaces = std::filesystem::read_symlink(proc + "/ns/pid", ignored).string();
                }
                server.release(name);
            });
            context.restart();
            context.run();
            observer.join();
            fetched = result.get();
        });
        ASSERT_TRUE(entered) << "no private mount namespace";
        EXPECT_EQ(readFile(fetched), "confined");

        const std::string uid = std::to_string(c.uid);
        const std::string gid = std::to_string(c.gid);
        EXPECT_THAT(status, HasSubstr("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"));
        EXPECT_THAT(status, HasSubstr("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"));
        EXPECT_THAT(status, ContainsRegex("\nGroups:[ \t]*\n"));
        EXPECT_THAT(status, HasSubstr("\nNoNewPrivs:\t1\n"));
        // The body's limit plus one byte; a few descriptors and processes.
        EXPECT_THAT(limits, ContainsRegex("Max file size +1001 +1001 +bytes"));
        EXPECT_THAT(limits, ContainsRegex("Max open files +64 +64 +files"));
        EXPECT_EQ(limitValues(limits, "Max processes"), c.processes);
        EXPECT_THAT(limits, ContainsRegex("Max core file size +0 +0 +bytes"));
        // The first process of a PID namespace of its own.
        std::error_code ignored;
        EXPECT_FALSE(namespaces.empty());
        EXPECT_NE(namespaces, std::filesystem::read_symlink("/proc/self/ns/pid", ignored).string());
    }
}

// A limit on processes counts every process of the user on the machine. A
// helper that runs as nobody, which other services share, must start and
// download however many processes nobody has.
TEST_F(MediaManagerTest, a_helper_running_as_nobody_downloads_while_nobody_runs_many_processes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only a helper that root starts changes its user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // More processes of nobody than the helper's own user may have; ended
    // with their process group.
    test::BackgroundProcess crowd("/usr/bin/setpriv",
                                  {"--reuid", std::to_string(nobody->pw_uid), "--regid",
                                   std::to_string(nobody->pw_gid), "--clear-groups", "/bin/sh", "-c",
                                   "for i in $(seq 70); do sleep 300 & done; echo started; wait"});
    ASSERT_EQ(crowd.readLine(std::chrono::seconds(60)), std::optional<std::string>("started"));

    server.addFile("crowded.png", "crowded");
    std::string got;
    const bool entered = withUserDatabase(std::nullopt, [&] {
        try {
            got = readFile(fetch(server.url("/files/crowded.png")));
        } catch (const MediaError& error) {
            got = error.description();
        }
    });
    ASSERT_TRUE(entered) << "no private mount namespace";
    EXPECT_EQ(got, "crowded");
    // They count for nobody until they are reaped; no later test may meet them.
    crowd.stop();
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(-crowd.pid(), 0) != 0; }));
}

// The stand-in of tests/Support/tools/tallowick-test-https.cpp answers 200
// with the right body and leaves a process behind that has called setsid()
// and, once the caller has taken the file, writes into it.
class StragglerTest : public MediaManagerTest {
protected:
    void SetUp() override
    {
        MediaManagerOptions options = testOptions(log, &clock);
        options.transfer.helper = standInHelper();
        cache = make(options);
    }
    void TearDown() override
    {
        // Again while any is left: one whose parent changed while it was
        // listed is not signalled by that listing.
        test::waitUntil([&] {
            bool left = false;
            for (const ProcessEntry& process : processes())
                if (process.name == marker && process.state != 'Z') {
                    signalListed(process, SIGKILL);
                    left = true;
                }
            return !left;
        });
    }
    // Unique per test process; a process name holds 15 bytes.
    const std::string marker = "twst" + std::to_string(::getpid());
    // One that ends after it wrote, and one that stays.
    const std::string address = "https://localhost/straggler/" + marker + "/poster.png";
    const std::string lingering = "https://localhost/lingerer/" + marker + "/poster.png";
    const std::string body = "checked body of poster.png";
};

TEST_F(StragglerTest, what_the_helper_leaves_behind_cannot_change_the_cached_file)
{
    const std::filesystem::path cached = fetch(address, digestOf(body));
    // Whatever the straggler does, it does before it is gone.
    EXPECT_TRUE(test::waitUntil([&] { return processesNamed(marker).empty(); }));
    EXPECT_EQ(readFile(cached), body);
    EXPECT_EQ(modeOf(cached), 0644u);
    // Nothing of the helper's file is left beside the cache files.
    EXPECT_THAT(cacheFiles(), ElementsAre(cached.filename()));
}

TEST_F(StragglerTest, nothing_the_helper_started_outlives_its_run)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root starts the helper in a PID namespace of its own";
    const std::filesystem::path cached = fetch(lingering, digestOf(body));
    EXPECT_THAT(processesNamed(marker), IsEmpty());
    EXPECT_EQ(readFile(cached), body);
}

TEST_F(MediaManagerTest, a_helper_that_writes_past_the_size_limit_is_cut_off)
{
    MediaManagerOptions options = testOptions(log, &clock);
    options.transfer.helper = standInHelper();
    cache = make(options);
    const std::string address = "https://localhost/flood/huge.png";
    // Its writes fail one byte past the limit: enough for the caller to
    // see that the body is too large.
    expectFetchError(address, "Download failed: " + address + ": stopped after 1001 bytes: File too large",
                     std::nullopt, 1000);
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

// MARK: - Cached files with a digest

TEST_F(MediaManagerTest, a_cached_file_is_checked_on_the_pool_while_the_actor_serves_others)
{
    const URL checked = url("https://localhost/poster.png");
    const URL other = url("https://localhost/other.png");
    std::filesystem::create_directories(dir.path() / "Media");
    // A FIFO in place of the file holds its check until the test writes
    // into it.
    ASSERT_EQ(::mkfifo(cache->cachePath(checked).c_str(), 0644), 0);
    writeFile(cache->cachePath(other), "other");

    auto slow = asio::co_spawn(context, cache->fetch(checked, digestOf("poster"), localBranding(), 1000),
                               asio::use_future);
    auto quick = asio::co_spawn(context, cache->fetch(other, std::nullopt, localBranding(), 1000), asio::use_future);
    std::thread loop([this] { context.run(); });
    const bool answered = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the check of one file held up the actor";
    UniqueFd writer = openWhenRead(cache->cachePath(checked), [&] { return isReady(slow); });
    if (!writer) {
        ADD_FAILURE() << "the check never opened the cached file";
        context.stop();
        loop.join();
        return;
    }
    writeAll(writer, "poster");
    writer.reset();
    loop.join();
    EXPECT_EQ(slow.get(), cache->cachePath(checked));
    if (answered) {
        EXPECT_EQ(quick.get(), cache->cachePath(other));
    }
}

// A cached file that fails its check is deleted only when the check could
// open it and the path still names it: a path it cannot open (a socket
// here), or a file that replaced the one it read, is left where it is. (The
// addresses are missing on the server, so no download replaces them.)
TEST_F(MediaManagerTest, a_failed_check_deletes_only_the_file_it_read)
{
    std::filesystem::create_directories(dir.path() / "Media");
    const std::string unopenable = server.url("/files/unopenable.png");
    const std::filesystem::path socketPath = cache->cachePath(url(unopenable));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    expectFetchError(unopenable, "Download failed: HTTP 404 for " + unopenable, digestOf("poster"));
    EXPECT_TRUE(std::filesystem::is_socket(socketPath));
    ::close(listener);

    // A FIFO in place of the file: the check reads what the test writes
    // into it, after the test has put another file at the path.
    const std::string replaced = server.url("/files/replaced.png");
    const std::filesystem::path path = cache->cachePath(url(replaced));
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    auto result = asio::co_spawn(context, cache->fetch(url(replaced), digestOf("poster"), localBranding(), 1000),
                                 asio::use_future);
    context.restart();
    std::thread loop([this] { context.run(); });
    UniqueFd writer = openWhenRead(path, [&] { return isReady(result); });
    if (!writer) {
        ADD_FAILURE() << "the check never opened the cached file";
        context.stop();
        loop.join();
        return;
    }
    writeFile(dir.path() / "fresh", "fresh");
    std::filesystem::rename(dir.path() / "fresh", path);
    writeAll(writer, "stale");
    writer.reset();
    loop.join();
    EXPECT_THROW(result.get(), MediaError);
    EXPECT_EQ(readFile(path), "fresh");
}

// MARK: - Inline bytes

TEST_F(MediaManagerTest, inline_bytes_are_written_once_under_their_content_name)
{
    const Bytes png = {0x89, 0x50, 0x4E, 0x47, 1, 2, 3};
    const std::filesystem::path first = run(context, cache->storeInline(png, std::nullopt));
    EXPECT_EQ(first, dir.path() / "Media" / ("inline-" + MediaManager::sha256(png) + ".png"));
    EXPECT_EQ(modeOf(first), 0644u);

    // Written once: a second store leaves the file (and its date) alone.
    const auto written = std::filesystem::last_write_time(first);
    std::filesystem::last_write_time(first, written - std::chrono::hours(1));
    EXPECT_EQ(run(context, cache->storeInline(png, std::nullopt)), first);
    EXPECT_EQ(std::filesystem::last_write_time(first), written - std::chrono::hours(1));

    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::string> type;
        const char* extension;
    };
    const Case cases[] = {
        {"a given type wins and is lower-cased", {'G', 'I', 'F', '8'}, "PNG", ".png"},
        {"empty bytes without a type", {}, std::nullopt, ".bin"},
        {"a type with a path in it is replaced", {'%', 'P', 'D', 'F'}, "../../x", ".pdf"},
        {"a type with a slash", {1, 2}, "a/b", ".bin"},
        {"an overlong type", {3}, "abcdefghijklmnopq", ".bin"},
        {"plain punctuation passes", {4}, "svg+xml", ".svg+xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = run(context, cache->storeInline(c.bytes, c.type));
        EXPECT_EQ(path.parent_path(), dir.path() / "Media");
        EXPECT_EQ(path.filename().string(), "inline-" + MediaManager::sha256(c.bytes) + c.extension);
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
    }
    // A given empty type is used as it is.
    EXPECT_EQ(run(context, cache->storeInline(Bytes{9}, std::string())).filename().string(),
              "inline-" + MediaManager::sha256(Bytes{9}) + ".");
}

// Hashing and writing inline bytes (16 MiB of them in a user's dialog) is
// done on the pool: while the pool is held up, the loop the cache shares
// with the daemon's engine runs everything else it has and the bytes wait;
// once the pool is free they are written.
TEST_F(MediaManagerTest, inline_bytes_are_hashed_and_written_off_the_loop)
{
    // Every thread of the pool, held until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding = 0;
    for (int i = 0; i < 4; ++i)
        asio::post(blockingPool(), [released, &holding] {
            ++holding;
            released.wait();
        });
    while (holding < 4)
        std::this_thread::yield();

    const Bytes large(16 * 1024 * 1024, 7);
    std::optional<std::filesystem::path> stored;
    auto store = [](std::shared_ptr<MediaManager> cache, Bytes bytes,
                    std::optional<std::filesystem::path>* stored) -> asio::awaitable<void> {
        *stored = co_await cache->storeInline(std::move(bytes), std::string("bin"));
    };
    asio::co_spawn(context, store(cache, large, &stored), asio::detached);
    context.restart();
    context.poll();
    EXPECT_FALSE(stored) << "stored on the loop";
    release.set_value();
    context.restart();
    while (!stored && context.run_one() > 0) {
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::filesystem::file_size(*stored), large.size());
}

TEST_F(MediaManagerTest, an_unwritable_directory_raises_the_file_error)
{
    writeFile(dir.path() / "blocker", "");
    auto blocked = MediaManager::create(context.get_executor(), dir.path() / "blocker" / "Media",
                                        testOptions(log, &clock));
    EXPECT_THROW(run(context, blocked->storeInline(Bytes{1}, std::nullopt)), std::system_error);
}

// MARK: - Preview directory

TEST(MediaPreviewDirectory, is_private_and_per_user)
{
    TempDir dir;
    const std::string runtime = (dir.path() / "run").string();
    const std::string cacheHome = (dir.path() / "cache").string();
    std::filesystem::create_directories(runtime);

    const auto made = MediaManager::previewCacheDirectory(runtime, cacheHome, "/nonexistent");
    EXPECT_EQ(made, std::filesystem::path(runtime) / "tallowick-preview-media");
    EXPECT_EQ(modeOf(made), 0700u);
    EXPECT_EQ(MediaManager::previewCacheDirectory(runtime, cacheHome, ""), made);

    EXPECT_EQ(MediaManager::previewCacheDirectory("", cacheHome, ""),
              std::filesystem::path(cacheHome) / "tallowick-preview-media");
    EXPECT_EQ(MediaManager::previewCacheDirectory("relative/run", "", dir.path().string()),
              dir.path() / ".cache" / "tallowick-preview-media");
    EXPECT_THROW(MediaManager::previewCacheDirectory("", "", ""), Error);

    // Others may write into it: refused.
    ::chmod(made.c_str(), 0777);
    EXPECT_THROW(MediaManager::previewCacheDirectory(runtime, "", ""), Error);

    // A planted link: refused.
    const std::filesystem::path linked = dir.path() / "linked";
    std::filesystem::create_directories(linked);
    std::filesystem::create_directory_symlink(dir.path() / "cache", linked / "tallowick-preview-media");
    EXPECT_THROW(MediaManager::previewCacheDirectory(linked.string(), "", ""), Error);

    if (::geteuid() == 0) {
        const std::filesystem::path foreign = dir.path() / "foreign";
        std::filesystem::create_directories(foreign / "tallowick-preview-media");
        ::chmod((foreign / "tallowick-preview-media").c_str(), 0700);
        ASSERT_EQ(::chown((foreign / "tallowick-preview-media").c_str(), 65534, 65534), 0);
        EXPECT_THROW(MediaManager::previewCacheDirectory(foreign.string(), "", ""), Error);
    }
}

}  // namespace
}  // namespace tallowick
