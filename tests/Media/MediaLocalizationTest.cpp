#include "TallowickKit/Media/MediaManager.hpp"

#include "MediaTestSupport.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace tallowick {
namespace {

using namespace tallowick::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

MediaRef symbol(const char* name)
{
    return MediaRef::symbol(SymbolSpec{name, std::nullopt, std::nullopt});
}

MediaRef remoteRef(const std::string& address, bool required = true, std::optional<MediaRef> fallback = std::nullopt)
{
    return MediaRef::remote(url(address), std::nullopt, std::move(fallback), required);
}

MediaItem item(MediaKind kind, MediaRef source)
{
    return MediaItem(kind, std::move(source));
}

class MediaLocalizationTest : public ::testing::Test {
protected:
    TempDir dir;
    RecordingLog log;
    ManualClock clock{Date::fromUnixTime(static_cast<double>(std::time(nullptr)))};
    asio::io_context context;
    const TestServer& server = TestServer::shared();
    std::shared_ptr<MediaManager> cache =
        MediaManager::create(context.get_executor(), dir.path() / "Media", testOptions(log, &clock));

    std::optional<MediaRef> localize(std::optional<MediaRef> ref)
    {
        return run(context, cache->localize(std::move(ref), localBranding(), 1'000'000));
    }

    Dialog localize(Dialog dialog)
    {
        return run(context, cache->localize(std::move(dialog), localBranding(), 1'000'000));
    }

    template <typename Work>
    void expectMediaError(Work work, const std::string& expected)
    {
        try {
            work();
            ADD_FAILURE() << "no error, expected " << expected;
        } catch (const MediaError& error) {
            EXPECT_EQ(error.description(), expected);
        }
    }

    // The path reference a download of `address` becomes.
    MediaRef cachedRef(const std::string& address) const { return MediaRef::path(cache->cachePath(url(address)).string()); }
};

// MARK: - References

TEST_F(MediaLocalizationTest, none_and_symbols_stay_as_they_are)
{
    EXPECT_EQ(localize(std::nullopt), std::nullopt);
    const MediaRef gear = MediaRef::symbol(SymbolSpec{"gear", ColorSpec{"#ff0000", std::nullopt}, "pulse"});
    EXPECT_EQ(localize(gear), gear);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(MediaLocalizationTest, inline_bytes_become_one_path_however_often_they_are_stored)
{
    const MediaRef ref = MediaRef::inlineData(bytesOf("GIF89a..."), std::nullopt);
    const std::optional<MediaRef> first = localize(ref);
    const std::filesystem::path file = dir.path() / "Media" / ("inline-" + MediaManager::sha256(bytesOf("GIF89a...")) + ".gif");
    EXPECT_EQ(first, MediaRef::path(file.string()));

    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    const auto before = std::filesystem::last_write_time(file);
    EXPECT_EQ(localize(ref), first);
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST_F(MediaLocalizationTest, paths_expand_a_leading_tilde_and_must_be_readable)
{
    std::optional<UserEntry> me = lookupUser(static_cast<uint32_t>(::geteuid()));
    ASSERT_TRUE(me);
    const std::string name = ".tallowick-media-test-" + std::to_string(::getpid()) + ".png";
    const std::filesystem::path inHome = std::filesystem::path(me->home) / name;
    try {
        writeFile(inHome, "x");
    } catch (const std::exception&) {
        GTEST_SKIP() << "home directory not writable";
    }
    EXPECT_EQ(localize(MediaRef::path("~/" + name)), MediaRef::path(inHome.string()));
    std::filesystem::remove(inHome);

    const std::string absent = "~/.tallowick-media-absent-" + std::to_string(::getpid());
    expectMediaError([&] { localize(MediaRef::path(absent)); }, "Media not available: " + absent);

    writeFile(dir.path() / "plain.png", "p");
    EXPECT_EQ(localize(MediaRef::path((dir.path() / "plain.png").string())),
              MediaRef::path((dir.path() / "plain.png").string()));
}

TEST_F(MediaLocalizationTest, remote_references_become_the_cached_file)
{
    server.addFile("loc-remote.png", "r");
    const std::string address = server.url("/files/loc-remote.png");
    EXPECT_EQ(localize(remoteRef(address)), cachedRef(address));
}

TEST_F(MediaLocalizationTest, a_failing_remote_reference_uses_its_fallback_with_a_notice)
{
    const std::string refused = server.otherHostURL("/files/anything.png");
    EXPECT_EQ(localize(remoteRef(refused, true, symbol("photo"))), symbol("photo"));
    EXPECT_THAT(log.lines(), ElementsAre("NOTICE Using fallback for " + refused +
                                         ": Host not in AllowedMediaHosts: " + refused));

    // The fallback's own failure is raised.
    expectMediaError([&] { localize(remoteRef(refused, true, MediaRef::path("/no/such/file"))); },
                     "Media not available: /no/such/file");

    // A fallback wins over "required": one that gives none gives none.
    EXPECT_EQ(localize(remoteRef(refused, true, remoteRef(refused, false))), std::nullopt);
}

TEST_F(MediaLocalizationTest, a_failing_remote_reference_without_fallback_fails_only_when_required)
{
    const std::string failing = server.url("/status/404");
    expectMediaError([&] { localize(remoteRef(failing, true)); }, "Download failed: HTTP 404 for " + failing);
    const std::size_t logged = log.lines().size();
    EXPECT_EQ(localize(remoteRef(failing, false)), std::nullopt);
    EXPECT_EQ(log.lines().size(), logged);
}

TEST_F(MediaLocalizationTest, appearance_pairs_keep_what_each_member_gives)
{
    writeFile(dir.path() / "light.png", "l");
    writeFile(dir.path() / "dark.png", "d");
    const MediaRef light = MediaRef::path((dir.path() / "light.png").string());
    const MediaRef dark = MediaRef::path((dir.path() / "dark.png").string());
    const std::string refused = server.otherHostURL("/files/pair.png");

    EXPECT_EQ(localize(MediaRef::appearance(light, dark)), MediaRef::appearance(light, dark));
    EXPECT_EQ(localize(MediaRef::appearance(light, MediaRef::path("/no/dark"))), light);
    EXPECT_EQ(localize(MediaRef::appearance(remoteRef(refused, false), dark)), dark);
    // Both fail: the light member's failure, although the dark one was tried.
    expectMediaError([&] { localize(MediaRef::appearance(remoteRef(refused), MediaRef::path("/no/dark"))); },
                     "Host not in AllowedMediaHosts: " + refused);
    expectMediaError([&] { localize(MediaRef::appearance(remoteRef(refused, false), MediaRef::path("/no/dark"))); },
                     "Media not available: /no/dark");
    EXPECT_EQ(localize(MediaRef::appearance(remoteRef(refused, false), remoteRef(refused, false))), std::nullopt);
}

TEST_F(MediaLocalizationTest, with_fallback_tries_the_primary_first)
{
    writeFile(dir.path() / "primary.png", "p");
    const std::string primary = (dir.path() / "primary.png").string();
    EXPECT_EQ(localize(MediaRef::withFallback(primary, symbol("star"))), MediaRef::path(primary));

    EXPECT_EQ(localize(MediaRef::withFallback("/no/primary.png", symbol("star"))), symbol("star"));
    EXPECT_THAT(log.lines(), ElementsAre("NOTICE Using fallback: Media not available: /no/primary.png"));

    // A primary that gives none hands over without a notice.
    const std::string refused = server.otherHostURL("/files/wf.png");
    MediaRef quiet{MediaRef::WithFallback{std::make_shared<const MediaRef>(remoteRef(refused, false)),
                                          std::make_shared<const MediaRef>(symbol("moon"))}};
    EXPECT_EQ(localize(quiet), symbol("moon"));
    EXPECT_EQ(log.lines().size(), 1u);
}

// MARK: - Dialogs

TEST_F(MediaLocalizationTest, a_dialog_names_only_local_files_afterwards)
{
    server.addFile("dlg-icon.png", "i");
    server.addFile("dlg-video.mp4", "v");
    const std::string icon = server.url("/files/dlg-icon.png");
    const std::string video = server.url("/files/dlg-video.mp4");
    const std::string page = server.url("/files/page.html");
    writeFile(dir.path() / "notes.md", "# Notes");

    Dialog dialog("localized", LocalizedText("Title"));
    dialog.icon = remoteRef(icon);
    dialog.message = LocalizedText("Body");
    dialog.media = {item(MediaKind::web, remoteRef(page)), item(MediaKind::video, remoteRef(video)),
                    item(MediaKind::image, remoteRef(server.otherHostURL("/files/gone.png"), false)),
                    item(MediaKind::markdown, MediaRef::path((dir.path() / "notes.md").string()))};
    dialog.media[1].autoplay = true;

    Dialog expected = dialog;
    expected.icon = cachedRef(icon);
    expected.media = {dialog.media[0], dialog.media[1], dialog.media[3]};
    expected.media[1].source = cachedRef(video);

    EXPECT_EQ(localize(dialog), expected);
    // The web page is the dialog UI's business: nothing was downloaded for it.
    EXPECT_EQ(server.requestCount("/files/page.html"), 0);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Cached " + icon, "INFO Cached " + video));
}

TEST_F(MediaLocalizationTest, an_icon_that_fails_or_gives_none_is_dropped_with_a_notice)
{
    Dialog dialog("icons", LocalizedText("Title"));
    dialog.icon = MediaRef::path("/no/icon.png");
    EXPECT_EQ(localize(dialog).icon, std::nullopt);
    dialog.icon = remoteRef(server.otherHostURL("/files/icon.png"), false);
    EXPECT_EQ(localize(dialog).icon, std::nullopt);
    EXPECT_THAT(log.lines(),
                ElementsAre("NOTICE Icon unavailable; using default", "NOTICE Icon unavailable; using default"));

    dialog.icon.reset();
    EXPECT_EQ(localize(dialog), dialog);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(MediaLocalizationTest, a_web_item_outside_the_policy_fails_the_whole_dialog)
{
    writeFile(dir.path() / "fine.png", "f");
    Dialog dialog("web", LocalizedText("Title"));
    const std::string plain = "http://localhost/page.html";
    dialog.media = {item(MediaKind::image, MediaRef::path((dir.path() / "fine.png").string())),
                    item(MediaKind::web, remoteRef(plain))};
    expectMediaError([&] { localize(dialog); }, "Only https media URLs are allowed: " + plain);

    // Every URL of the web item counts, fallbacks included.
    const std::string other = server.otherHostURL("/page.html");
    dialog.media[1] = item(MediaKind::web, remoteRef(server.url("/page.html"), true, remoteRef(other)));
    expectMediaError([&] { localize(dialog); }, "Host not in AllowedMediaHosts: " + other);
}

TEST_F(MediaLocalizationTest, the_first_failing_item_ends_the_dialog)
{
    writeFile(dir.path() / "first.png", "1");
    Dialog dialog("items", LocalizedText("Title"));
    dialog.media = {item(MediaKind::image, MediaRef::path((dir.path() / "first.png").string())),
                    item(MediaKind::image, MediaRef::path("/no/second.png")),
                    item(MediaKind::pdf, remoteRef(server.url("/files/third.pdf")))};
    expectMediaError([&] { localize(dialog); }, "Media not available: /no/second.png");
    EXPECT_EQ(server.requestCount("/files/third.pdf"), 0);
}

// MARK: - Prefetch

TEST_F(MediaLocalizationTest, prefetch_fetches_every_remote_url_in_order_and_ignores_failures)
{
    server.addFile("pf-shared.png", "s");
    server.addFile("pf-logo.png", "l");
    server.addFile("pf-default.png", "d");
    server.addFile("pf-fallback.png", "f");
    const std::string shared = server.url("/files/pf-shared.png");
    const std::string failing = server.url("/status/500?prefetch");
    const std::string fallback = server.url("/files/pf-fallback.png");

    Dialog first("first", LocalizedText("One"));
    first.icon = remoteRef(shared);
    first.media = {item(MediaKind::image, remoteRef(failing, true, remoteRef(fallback))),
                   item(MediaKind::web, remoteRef(server.url("/files/pf-web.html")))};
    Dialog second("second", LocalizedText("Two"));
    second.media = {item(MediaKind::image, MediaRef::appearance(remoteRef(shared), remoteRef(failing)))};

    Branding branding = localBranding();
    branding.logo = remoteRef(server.url("/files/pf-logo.png"));
    branding.defaultIcon = remoteRef(server.url("/files/pf-default.png"));

    run(context, cache->prefetch({first, second}, branding, 1'000'000));

    EXPECT_EQ(server.requestCount("/files/pf-shared.png"), 1);
    EXPECT_EQ(server.requestCount("/status/500?prefetch"), 1);  // the second try meets the failure memory
    EXPECT_EQ(server.requestCount("/files/pf-web.html"), 0);
    EXPECT_EQ(server.requestCount("/files/pf-logo.png"), 1);
    EXPECT_EQ(server.requestCount("/files/pf-default.png"), 1);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Cached " + shared, "ERROR Download failed: HTTP 500 for " + failing,
                                         "INFO Cached " + fallback, "INFO Cached " + server.url("/files/pf-logo.png"),
                                         "INFO Cached " + server.url("/files/pf-default.png")));
}

// MARK: - Purge

TEST_F(MediaLocalizationTest, purge_removes_old_entries_that_are_not_kept)
{
    const std::filesystem::path media = dir.path() / "Media";
    std::filesystem::create_directories(media / "old-directory");
    const URL kept = url("https://localhost/kept.png");
    const std::filesystem::path keptFile = cache->cachePath(kept);
    const std::filesystem::path names[] = {keptFile,          media / "old.bin",       media / "inline-old.png",
                                           media / ".download-old", media / "young.bin", media / "day-old.bin",
                                           media / ".download-live"};
    for (const auto& name : names)
        writeFile(name, "x");

    const auto now = std::filesystem::file_time_type::clock::now();
    clock.set(Date::fromTimePoint(std::chrono::file_clock::to_sys(now)));
    const auto age = [&](const std::filesystem::path& path, std::chrono::seconds seconds) {
        std::filesystem::last_write_time(path, now - seconds);
    };
    age(keptFile, std::chrono::hours(24 * 400));
    age(media / "old.bin", std::chrono::hours(49));
    age(media / "inline-old.png", std::chrono::hours(49));
    age(media / ".download-old", std::chrono::hours(49));
    age(media / "old-directory", std::chrono::hours(49));
    age(media / "day-old.bin", std::chrono::hours(25));
    age(media / "young.bin", std::chrono::seconds(1));
    age(media / ".download-live", std::chrono::seconds(5));

    auto remaining = [&] {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(media))
            left.push_back(entry.path().filename().string());
        return left;
    };

    run(context, cache->purge({kept}, 2));
    EXPECT_THAT(remaining(), UnorderedElementsAre(keptFile.filename().string(), "day-old.bin", "young.bin",
                                                  ".download-live"));

    run(context, cache->purge({kept}, 1));
    EXPECT_THAT(remaining(), UnorderedElementsAre(keptFile.filename().string(), "young.bin", ".download-live"));

    // Zero days: everything modified before the call goes, but for kept files
    // and the temporary file of a download that is still being written.
    run(context, cache->purge({kept}, 0));
    EXPECT_THAT(remaining(), UnorderedElementsAre(keptFile.filename().string(), ".download-live"));
    clock.advance(3601);
    run(context, cache->purge({kept}, 0));
    EXPECT_THAT(remaining(), UnorderedElementsAre(keptFile.filename().string()));

    // Huge ages do not overflow; a missing directory is nothing to do.
    run(context, cache->purge({}, std::numeric_limits<std::int64_t>::max()));
    EXPECT_THAT(remaining(), UnorderedElementsAre(keptFile.filename().string()));
    std::filesystem::remove_all(media);
    run(context, cache->purge({}, 0));
}

}  // namespace
}  // namespace tallowick
