// Whose dialog the cache prepares: an unprivileged user's one-off dialog is
// charged for what it makes the cache write, bounded, never deletes or
// replaces a cached file, and what it wrote goes once its holds are gone.
// The real cache over a temporary directory and the local HTTPS server.

#include "TallowickKit/Media/MediaManager.hpp"

#include "MediaTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <ctime>
#include <functional>
#include <future>
#include <thread>

namespace tallowick {
namespace {

using namespace tallowick::testing;
using ::testing::UnorderedElementsAreArray;

constexpr std::uint32_t alice = 4242;
constexpr std::uint32_t bob = 4243;
const MediaOwner administrator = MediaOwner::administrator();
const MediaOwner alicesDialog = MediaOwner::user(alice);
const MediaOwner bobsDialog = MediaOwner::user(bob);

MediaRef inlined(const std::string& bytes)
{
    return MediaRef::inlineData(bytesOf(bytes), std::string("png"));
}

MediaRef remote(const std::string& address, std::optional<std::string> sha256 = std::nullopt)
{
    return MediaRef::remote(url(address), std::move(sha256), std::nullopt, true);
}

Dialog dialogShowing(const std::vector<MediaRef>& sources)
{
    Dialog dialog("owned", LocalizedText("Title"));
    for (const MediaRef& source : sources)
        dialog.media.emplace_back(MediaKind::image, source);
    return dialog;
}

// The text of the MediaError a started call ends with; "" when it succeeds.
template <typename Result>
std::string failureOfStarted(std::future<Result>& started)
{
    try {
        started.get();
    } catch (const MediaError& error) {
        return error.description();
    }
    return "";
}

ino_t inodeOf(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class MediaOwnerTest : public ::testing::Test {
protected:
    TempDir dir;
    RecordingLog log;
    ManualClock clock{Date::fromUnixTime(static_cast<double>(std::time(nullptr)))};
    asio::io_context context;
    const TestServer& server = TestServer::shared();
    const std::filesystem::path media = dir.path() / "Media";
    std::shared_ptr<MediaManager> cache = make(MediaUserLimits{3, 1000});

    std::shared_ptr<MediaManager> make(MediaUserLimits limits)
    {
        MediaManagerOptions options = testOptions(log, &clock);
        options.userLimits = limits;
        return MediaManager::create(context.get_executor(), media, std::move(options));
    }

    HeldDialog localize(const Dialog& dialog, MediaOwner owner, std::int64_t maxBytes = 1'000'000)
    {
        return run(context, cache->localize(dialog, localBranding(), maxBytes, owner));
    }

    // The text of the MediaError the localization raises; "" when it succeeds.
    std::string failureOf(const Dialog& dialog, MediaOwner owner, std::int64_t maxBytes = 1'000'000)
    {
        try {
            localize(dialog, owner, maxBytes);
        } catch (const MediaError& error) {
            return error.description();
        }
        return "";
    }

    // Starts a localization that the test lets finish later; futures need
    // a default value, which a dialog has not.
    std::future<std::optional<HeldDialog>> start(const Dialog& dialog, MediaOwner owner)
    {
        auto localizing = [](std::shared_ptr<MediaManager> on, Dialog input,
                             MediaOwner whose) -> asio::awaitable<std::optional<HeldDialog>> {
            co_return co_await on->localize(std::move(input), localBranding(), 1'000'000, whose);
        };
        return asio::co_spawn(context, localizing(cache, dialog, owner), asio::use_future);
    }

    MediaUsage usage(std::uint32_t uid) { return run(context, cache->usage(uid)); }

    std::filesystem::path fetch(const std::string& address, std::optional<std::string> sha256 = std::nullopt)
    {
        return run(context, cache->fetch(url(address), std::move(sha256), localBranding(), 1'000'000));
    }

    std::filesystem::path inlineFile(const std::string& bytes) const
    {
        return media / ("inline-" + digestOf(bytes) + ".png");
    }

    std::vector<std::string> cacheFiles() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(media, ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

// MARK: - The administrator's files

// A user's dialog that names a cached address with a digest of its own used
// to delete the administrator's copy and download it again. Now a digest
// that does not match fails that dialog alone; the copy stays as it was,
// and nothing is downloaded.
TEST_F(MediaOwnerTest, a_users_wrong_digest_fails_that_dialog_and_leaves_the_cached_copy)
{
    server.addFile("owned-admin.png", "the administrator's logo");
    const std::string address = server.url("/files/owned-admin.png");
    const std::filesystem::path cached = fetch(address);
    const ino_t before = inodeOf(cached);
    const auto modified = std::filesystem::last_write_time(cached);

    struct Case {
        const char* what;
        std::optional<std::string> digest;
        std::string failure;
    };
    const Case cases[] = {
        {"a wrong digest", digestOf("something else"), "SHA256 mismatch: " + address},
        {"an upper-case digest", "ABC", "SHA256 mismatch: " + address},
        {"the right digest", digestOf("the administrator's logo"), ""},
        {"no digest", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf(dialogShowing({remote(address, c.digest)}), alicesDialog), c.failure);
        EXPECT_EQ(readFile(cached), "the administrator's logo");
        EXPECT_EQ(inodeOf(cached), before);
        EXPECT_EQ(std::filesystem::last_write_time(cached), modified);
        EXPECT_EQ(server.requestCount("/files/owned-admin.png"), 1);
        EXPECT_EQ(usage(alice), MediaUsage{}) << "a cached file costs a user's dialog nothing";
    }

    // The administrator's own dialogs keep the rule they always had: a copy
    // that does not match is replaced.
    EXPECT_EQ(failureOf(dialogShowing({remote(address, digestOf("something else"))}), administrator),
              "SHA256 mismatch: " + address);
    EXPECT_EQ(server.requestCount("/files/owned-admin.png"), 2);
    EXPECT_FALSE(std::filesystem::exists(cached));
}

// A failure that a user's own digest or bounds caused says nothing about the
// address, so it must not refuse the administrator's fetches for a minute;
// a failure of the address itself is remembered whoever met it.
TEST_F(MediaOwnerTest, only_failures_of_the_address_itself_are_remembered_against_the_administrator)
{
    server.addFile("owned-memory.png", std::string(600, 'm'));
    server.addFile("owned-memory-small.png", "small");
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> digest;
        std::string userFailure;
        int requestsAfterAdministrator;  // 1: refused from memory; 2: downloaded again
    };
    const Case cases[] = {
        {"the user's wrong digest", "/files/owned-memory-small.png", digestOf("other"),
         "SHA256 mismatch: " + server.url("/files/owned-memory-small.png"), 2},
        {"the user's bytes", "/files/owned-memory.png?bytes", std::nullopt,
         "Media over a user's limit: uid 4242's dialogs would keep at least 1001 bytes in the media cache, more "
         "than the 1000 bytes one user may keep: " +
             server.url("/files/owned-memory.png?bytes"),
         2},
        {"the server's answer", "/status/503?owned", std::nullopt,
         "Download failed: HTTP 503 for " + server.url("/status/503?owned"), 1},
    };
    // 500 of the user's 1,000 bytes are taken.
    const HeldDialog filler = localize(dialogShowing({inlined(std::string(500, 'f'))}), alicesDialog);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string address = server.url(c.path);
        EXPECT_EQ(failureOf(dialogShowing({remote(address, c.digest)}), alicesDialog), c.userFailure);
        EXPECT_FALSE(std::filesystem::exists(cache->cachePath(url(address))));
        try {
            fetch(address);
        } catch (const MediaError&) {
        }
        EXPECT_EQ(server.requestCount(c.path), c.requestsAfterAdministrator);
    }
}

// The administrator's fetch that joins a download a user's dialog started
// takes no failure of the user's digest: it looks again under its own rule.
TEST_F(MediaOwnerTest, a_fetch_that_joins_a_users_download_answers_to_its_own_digest)
{
    server.addFile("owned-join.png", "joined body");
    const std::string address = server.url("/gate/owned-join.png");
    auto users = start(dialogShowing({remote(address, digestOf("not it"))}), alicesDialog);
    std::thread loop([this] { context.run(); });
    server.waitForRequest("/gate/owned-join.png");
    // Started once the user's download is under way, so it joins it.
    auto administrators =
        asio::co_spawn(context, cache->fetch(url(address), std::nullopt, localBranding(), 1'000'000), asio::use_future);
    server.release("owned-join.png");
    loop.join();

    EXPECT_EQ(failureOfStarted(users), "SHA256 mismatch: " + address);
    EXPECT_EQ(readFile(administrators.get()), "joined body");
    EXPECT_EQ(server.requestCount("/gate/owned-join.png"), 2);
}

// MARK: - Bounds

// What one user's dialogs make the cache write is bounded by count and by
// bytes (here 3 files and 1,000 bytes), checked before anything is written
// and for downloads before and while they run. Files the administrator's
// dialogs cached cost nothing, and a dialog that fails keeps nothing.
TEST_F(MediaOwnerTest, a_users_dialog_is_bounded_by_files_and_bytes)
{
    server.addFile("owned-400.png", std::string(400, 'a'));
    server.addFile("owned-admin-big.png", std::string(2000, 'b'));
    fetch(server.url("/files/owned-admin-big.png"));
    const std::vector<std::string> before = cacheFiles();
    const MediaRef adminsBig = remote(server.url("/files/owned-admin-big.png"));

    const std::string tooMany =
        "Media over a user's limit: uid 4242's dialogs would keep 4 files in the media cache, more than the 3 one "
        "user may keep";
    struct Case {
        const char* what;
        std::vector<MediaRef> sources;
        std::string failure;
        MediaUsage held;  // while the dialog's hold lives
        std::int64_t maxBytes = 1'000'000;
    };
    const Case cases[] = {
        {"three files fit", {inlined("one"), inlined("two"), inlined("three")}, "", {3, 11}},
        {"a fourth is refused", {inlined("one"), inlined("two"), inlined("three"), inlined("four")}, tooMany, {}},
        {"the same bytes are one file", {inlined("same"), inlined("same"), inlined("same"), inlined("same")}, "",
         {1, 4}},
        {"exactly the bytes", {inlined(std::string(1000, 'x'))}, "", {1, 1000}},
        {"one byte more",
         {inlined(std::string(1001, 'x'))},
         "Media over a user's limit: uid 4242's dialogs would keep 1001 bytes in the media cache, more than the "
         "1000 bytes one user may keep",
         {}},
        {"a download that fits what is left",
         {inlined(std::string(600, 'y')), remote(server.url("/files/owned-400.png?fits"))},
         "",
         {2, 1000}},
        {"a download past what is left",
         {inlined(std::string(601, 'y')), remote(server.url("/files/owned-400.png?past"))},
         "Media over a user's limit: uid 4242's dialogs would keep at least 1001 bytes in the media cache, more "
         "than the 1000 bytes one user may keep: " +
             server.url("/files/owned-400.png?past"),
         {}},
        {"a fourth file that is a download",
         {inlined("1"), inlined("2"), inlined("3"), remote(server.url("/files/owned-400.png?fourth"))},
         tooMany + ": " + server.url("/files/owned-400.png?fourth"),
         {}},
        {"the size limit still speaks for itself",
         {remote(server.url("/files/owned-400.png?limit"))},
         "Media exceeds size limit: " + server.url("/files/owned-400.png?limit"),
         {},
         100},
        {"the administrator's files cost nothing",
         {adminsBig, inlined("1"), inlined("2"), inlined("3")},
         "",
         {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Dialog dialog = dialogShowing(c.sources);
        if (c.failure.empty()) {
            HeldDialog held = localize(dialog, alicesDialog, c.maxBytes);
            EXPECT_EQ(usage(alice), c.held);
            EXPECT_EQ(held.dialog.media.size(), c.sources.size());
            held.hold.reset();
        } else {
            EXPECT_EQ(failureOf(dialog, alicesDialog, c.maxBytes), c.failure);
        }
        EXPECT_EQ(usage(alice), MediaUsage{});
        EXPECT_THAT(cacheFiles(), UnorderedElementsAreArray(before)) << "what the dialog wrote is gone";
    }
}

// A download is charged from before it starts at the most it may write,
// so that a user's downloads under way cannot pass the bound together.
TEST_F(MediaOwnerTest, a_download_under_way_counts_at_the_most_it_may_write)
{
    server.addFile("owned-slow.png", std::string(50, 's'));
    const std::string address = server.url("/gate/owned-slow.png");
    auto slow = start(dialogShowing({remote(address)}), alicesDialog);
    std::thread loop([this] { context.run(); });
    server.waitForRequest("/gate/owned-slow.png");

    // The loop runs on its own thread while the download waits.
    auto meanwhile = [&](std::uint32_t uid) {
        return asio::co_spawn(context, cache->usage(uid), asio::use_future).get();
    };
    EXPECT_EQ(meanwhile(alice), (MediaUsage{1, 1000}));
    auto another = start(dialogShowing({inlined("z")}), alicesDialog);
    EXPECT_EQ(failureOfStarted(another),
              "Media over a user's limit: uid 4242's dialogs would keep 1001 bytes in the media cache, more than "
              "the 1000 bytes one user may keep");
    // Another user's dialog is not held back by it.
    HeldDialog bobsHeld = std::move(*start(dialogShowing({inlined("z")}), bobsDialog).get());
    server.release("owned-slow.png");
    HeldDialog held = std::move(*slow.get());
    loop.join();
    EXPECT_EQ(usage(alice), (MediaUsage{1, 50}));

    held.hold.reset();
    bobsHeld.hold.reset();
    EXPECT_EQ(usage(alice), MediaUsage{});
    EXPECT_EQ(usage(bob), MediaUsage{});
    EXPECT_FALSE(std::filesystem::exists(cache->cachePath(url(address))));
}

// MARK: - What goes, and when

// A file a user's dialog wrote stays while any presentation holds it and
// goes with the last hold; it is charged to the user who made the cache
// write it, not to those who used it after.
TEST_F(MediaOwnerTest, what_a_users_dialog_wrote_goes_with_its_last_hold)
{
    server.addFile("owned-hold.png", "held");
    const MediaRef shared = inlined("shared bytes");
    const std::string address = server.url("/files/owned-hold.png");
    HeldDialog first = localize(dialogShowing({shared, remote(address)}), alicesDialog);
    HeldDialog second = localize(dialogShowing({shared}), alicesDialog);
    HeldDialog bobs = localize(dialogShowing({shared}), bobsDialog);
    EXPECT_EQ(usage(alice), (MediaUsage{2, 16}));
    EXPECT_EQ(usage(bob), MediaUsage{});

    first.hold.reset();
    EXPECT_EQ(usage(alice), (MediaUsage{1, 12}));
    EXPECT_TRUE(std::filesystem::exists(inlineFile("shared bytes")));
    EXPECT_FALSE(std::filesystem::exists(cache->cachePath(url(address))));

    second.hold.reset();
    EXPECT_EQ(usage(alice), (MediaUsage{1, 12})) << "Bob's presentation still shows it";
    EXPECT_TRUE(std::filesystem::exists(inlineFile("shared bytes")));

    bobs.hold.reset();
    EXPECT_EQ(usage(alice), MediaUsage{});
    EXPECT_THAT(cacheFiles(), ::testing::IsEmpty());
}

// Once the administrator's dialogs use a file a user's dialog wrote, it is
// theirs: it no longer counts for the user and outlives the user's hold.
TEST_F(MediaOwnerTest, a_file_the_administrators_dialogs_come_to_use_is_theirs)
{
    server.addFile("owned-adopt.png", "adopted");
    struct Case {
        const char* what;
        MediaRef source;
        std::function<void(const std::string& address)> administratorUses;
    };
    const std::string address = server.url("/files/owned-adopt.png");
    const Case cases[] = {
        {"a dialog with the same bytes", inlined("adopted bytes"),
         [&](const std::string&) {
             run(context, cache->localize(dialogShowing({inlined("adopted bytes")}), localBranding(), 1'000'000));
         }},
        {"a fetch of the same address", remote(address + "?fetch"),
         [&](const std::string& named) { fetch(named); }},
        {"a prefetch of the same address", remote(address + "?prefetch"),
         [&](const std::string& named) {
             run(context, cache->prefetch({dialogShowing({remote(named)})}, localBranding(), 1'000'000));
         }},
        {"a purge that keeps the address", remote(address + "?purge"),
         [&](const std::string& named) { run(context, cache->purge({url(named)}, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldDialog held = localize(dialogShowing({c.source}), alicesDialog);
        const auto* path = std::get_if<MediaRef::Path>(&held.dialog.media.at(0).source.node);
        ASSERT_TRUE(path);
        EXPECT_EQ(usage(alice).files, 1u);
        const auto* remoteSource = std::get_if<MediaRef::Remote>(&c.source.node);
        c.administratorUses(remoteSource ? remoteSource->url.absoluteString() : "");
        EXPECT_EQ(usage(alice), MediaUsage{});
        held.hold.reset();
        EXPECT_EQ(usage(alice), MediaUsage{});
        EXPECT_TRUE(std::filesystem::exists(path->path));
    }
}

// The purge passes by whatever a presentation holds, whatever its age, and
// a user's file it removes counts no more.
TEST_F(MediaOwnerTest, the_purge_passes_by_what_is_held)
{
    server.addFile("owned-purge.png", "purged");
    const std::string address = server.url("/files/owned-purge.png");
    HeldDialog administrators = localize(dialogShowing({remote(address)}), administrator);
    HeldDialog users = localize(dialogShowing({inlined("held by alice")}), alicesDialog);
    writeFile(media / "unheld.bin", "old");

    const auto now = std::filesystem::file_time_type::clock::now();
    clock.set(Date::fromTimePoint(std::chrono::file_clock::to_sys(now)));
    for (const std::string& name : cacheFiles())
        std::filesystem::last_write_time(media / name, now - std::chrono::hours(24 * 400));

    run(context, cache->purge({}, 1));
    EXPECT_THAT(cacheFiles(), UnorderedElementsAreArray({cache->cachePath(url(address)).filename().string(),
                                                        inlineFile("held by alice").filename().string()}));
    EXPECT_EQ(usage(alice), (MediaUsage{1, 13}));

    administrators.hold.reset();
    users.hold.reset();
    EXPECT_EQ(usage(alice), MediaUsage{});
    // The administrator's file waits for the purge; the user's went at once.
    EXPECT_THAT(cacheFiles(), UnorderedElementsAreArray({cache->cachePath(url(address)).filename().string()}));
    run(context, cache->purge({}, 1));
    EXPECT_THAT(cacheFiles(), ::testing::IsEmpty());
}

// A hold outlives neither its purpose nor the cache: destroyed after the
// cache, it does nothing.
TEST_F(MediaOwnerTest, a_hold_may_outlive_the_cache)
{
    HeldDialog held = localize(dialogShowing({inlined("kept after")}), alicesDialog);
    cache.reset();
    context.restart();
    context.run();
    held.hold.reset();
    EXPECT_TRUE(held.hold.empty());
    EXPECT_TRUE(std::filesystem::exists(inlineFile("kept after")));
}

}  // namespace
}  // namespace tallowick
