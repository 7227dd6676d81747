#pragma once

// The media cache: turns every image, PDF, video and Markdown page a dialog
// names (remote HTTPS addresses, local paths, bytes inline in a document)
// into a local file before the dialog reaches the screen, so the dialog UI
// only ever opens local files.
//
// One instance owns one flat cache directory:
//   <sha256 of the URL text>.<extension>   a download (fetch)
//   inline-<sha256 of the bytes>.<type>    inline bytes (storeInline)
//
// MediaManager is an actor: its operations run one at a time on its strand,
// and an operation that waits (for a download, or for a nested step) lets
// other operations run before it resumes. Downloads run in the HTTPS helper
// program (MediaDownload.hpp) and never touch actor state; concurrent
// fetches of one URL share one download, and a failed URL is refused for a
// minute without network access.
//
//   auto cache = MediaManager::create(context.get_executor(), paths.media());
//   Dialog ready = co_await cache->localize(dialog, branding, maxBytes);
//
// The owner keeps the instance alive; running operations hold it as well.
//
// Whose dialog it is matters (MediaHold.hpp): the operations without an
// owner serve the administrator. An unprivileged user's dialog, localized
// with MediaOwner::user, is charged for what it makes the cache write and
// bounded by MediaManagerOptions::userLimits; it never deletes or replaces
// a cached file (a digest that does not match fails it and leaves the file),
// and its failures are not remembered against the administrator's fetches.

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Media/MediaDownload.hpp"
#include "TallowickKit/Media/MediaError.hpp"
#include "TallowickKit/Media/MediaHold.hpp"
#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickKit/Model/URL.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tallowick {

struct MediaManagerOptions {
    // Time-outs, redirect limit and extra trust anchors of every download.
    TransferSettings transfer;
    // Where "now" comes from for the failure memory and purge's ages.
    // SystemClock::shared() when null; must outlive the instance.
    const Clock* clock = nullptr;
    // Log::shared() when null; must outlive the instance.
    Log* log = nullptr;
    // Recent failures remembered at most (older ones are dropped first).
    std::size_t maxRememberedFailures = 512;
    // What one unprivileged user's dialogs may hold in the cache at once.
    MediaUserLimits userLimits;
};

class MediaManager : public std::enable_shared_from_this<MediaManager> {
public:
    // Creates the actor; touches no file. The directory is made when the
    // first file is written into it.
    static std::shared_ptr<MediaManager> create(asio::any_io_executor executor, std::filesystem::path cacheDir,
                                                MediaManagerOptions options = {});

    MediaManager(const MediaManager&) = delete;
    MediaManager& operator=(const MediaManager&) = delete;

    const std::filesystem::path& cacheDir() const { return cacheDir_; }

    // Where a download of `url` lives: the lowercase hex SHA-256 of its
    // text, ".", and the lower-case extension of its path ("bin" when it has
    // none, or one that is not a short run of letters, digits, "+", "-", "_").
    // Touches no file; safe from any thread.
    std::filesystem::path cachePath(const URL& url) const;

    // The cached copy of `url`, downloaded when needed: the policy first,
    // then a cache hit (checked against `sha256` when given, by a read of
    // the file on the blocking pool while the actor serves others), the failure
    // memory, a running download of the same URL, and finally a new one.
    // Raises MediaError, or for a joining call the download's own failure.
    asio::awaitable<std::filesystem::path> fetch(URL url, std::optional<std::string> sha256, Branding branding,
                                                 std::int64_t maxBytes);

    // Writes inline bytes once under their content name and returns the
    // file. A type that is not a short run of letters, digits, "+", "-" and
    // "_" is replaced by the extension sniffed from the bytes. Raises
    // std::system_error when the directory or file cannot be written.
    asio::awaitable<std::filesystem::path> storeInline(Bytes data, std::optional<std::string> type);

    // A reference that names only local files (symbols, paths, appearance
    // pairs of those), or none when an optional remote reference failed.
    asio::awaitable<std::optional<MediaRef>> localize(std::optional<MediaRef> ref, Branding branding,
                                                      std::int64_t maxBytes);

    // The dialog with a localized icon and media list; web items keep their
    // remote reference once their URLs pass the policy. Raises the first
    // failure of an item; an icon that fails is dropped with a notice.
    asio::awaitable<Dialog> localize(Dialog dialog, Branding branding, std::int64_t maxBytes);

    // The same for `owner`'s dialog, with a hold on the files it uses. For a
    // user, what the dialog makes the cache write (inline files, downloads)
    // is charged to that user from before it is written until the hold is
    // gone and the file with it; one that would take the user past
    // `userLimits` fails with MediaError::userLimit. A failed call keeps
    // nothing.
    asio::awaitable<HeldDialog> localize(Dialog dialog, Branding branding, std::int64_t maxBytes, MediaOwner owner);

    // What `uid`'s dialogs hold in the cache now, once every hold given back
    // before this call has been released.
    asio::awaitable<MediaUsage> usage(std::uint32_t uid);

    // Fetches every remote URL of the dialogs and the branding's logo and
    // default icon, one after the other, ignoring every failure.
    asio::awaitable<void> prefetch(std::vector<Dialog> dialogs, Branding branding, std::int64_t maxBytes);

    // Deletes the directory's entries modified more than `olderThanDays`
    // days ago, except the downloads of `keeping` and the files a hold
    // keeps. Never fails. The files of `keeping` are the administrator's
    // from then on, whichever dialog wrote them.
    asio::awaitable<void> purge(std::unordered_set<URL> keeping, std::int64_t olderThanDays);

    // Nothing when `url` may be fetched under the branding's host rule;
    // else the error that forbids it (scheme first, then host).
    static std::optional<MediaError> checkPolicy(const URL& url, const Branding& branding);

    // Lowercase hex SHA-256 of bytes, and of a file's contents read in 1 MiB
    // chunks (nothing when the file cannot be opened).
    static std::string sha256(std::span<const std::uint8_t> bytes);
    static std::optional<std::string> sha256(const std::filesystem::path& fileAt);

    // "png", "jpg", "gif", "pdf", "heic", "mp4" or "bin", from at most the
    // first 12 bytes.
    static std::string sniffExtension(std::span<const std::uint8_t> bytes);

    // The preview's private cache directory: "tallowick-preview-media" in
    // $XDG_RUNTIME_DIR, else in $XDG_CACHE_HOME, else in ~/.cache. Created
    // 0700; raises Error when it cannot be made or when another user owns
    // it or group or others may write to it.
    static std::filesystem::path previewCacheDirectory();
    // The same over given values (empty or relative ones count as unset).
    static std::filesystem::path previewCacheDirectory(const std::string& runtimeDir, const std::string& cacheHome,
                                                       const std::string& home);

private:
    friend class MediaHold;
    struct Download;
    struct Failure {
        double date = 0;  // Date::secondsSinceReference
        MediaError error;
    };
    // Whose localization a step serves, and the hold that keeps what it
    // uses (0: none).
    struct Localizing {
        MediaOwner owner;
        std::uint64_t hold = 0;
    };
    // A file an unprivileged user's dialog wrote, while it is there and the
    // administrator's dialogs have not come to use it.
    struct UserFile {
        std::uint32_t uid = 0;
        std::int64_t bytes = 0;
    };

    MediaManager(asio::any_io_executor executor, std::filesystem::path cacheDir, MediaManagerOptions options);

    // The bodies of the public operations; they run on the strand.
    asio::awaitable<std::filesystem::path> fetchOnActor(URL url, std::optional<std::string> sha256,
                                                        Branding branding, std::int64_t maxBytes,
                                                        MediaOwner owner = {});
    // `data` must outlive the call (the caller's frame holds it while it
    // waits).
    asio::awaitable<std::filesystem::path> storeInlineOnActor(const Bytes& data, std::optional<std::string> type,
                                                              MediaOwner owner = {});
    asio::awaitable<std::optional<MediaRef>> localizeOnActor(std::optional<MediaRef> ref, Branding branding,
                                                             std::int64_t maxBytes, Localizing localizing);
    asio::awaitable<Dialog> localizeDialogOnActor(Dialog dialog, Branding branding, std::int64_t maxBytes,
                                                  Localizing localizing);
    asio::awaitable<void> prefetchOnActor(std::vector<Dialog> dialogs, Branding branding, std::int64_t maxBytes);
    void purgeOnActor(const std::unordered_set<URL>& keeping, std::int64_t olderThanDays);

    void remember(const URL& url, const MediaError& error);
    double now() const;

    // Accounting of users' files, on the strand.
    // Raises userLimit when `uid` may not take `files` more files and
    // `bytes` more bytes.
    void checkUserLimits(std::uint32_t uid, std::size_t files, std::int64_t bytes, const std::optional<URL>& url) const;
    void charge(std::uint32_t uid, std::int64_t files, std::int64_t bytes);
    // Records that `uid`'s dialog wrote the cache file `name`.
    void recordUserFile(const std::string& name, std::uint32_t uid, std::int64_t bytes);
    // The administrator's dialogs use `name`: it is no user's any more.
    void adopt(const std::string& name);
    // Keeps the cache file at `path` for the hold, if any.
    void keep(const Localizing& localizing, const std::filesystem::path& path);
    // Posts the release of a hold onto the strand; callable from any thread.
    void giveBack(std::uint64_t hold);
    void releaseOnActor(std::uint64_t hold);

    asio::strand<asio::any_io_executor> strand_;
    const std::filesystem::path cacheDir_;
    const MediaManagerOptions options_;
    const Clock& clock_;
    Log& log_;
    std::unordered_map<URL, std::shared_ptr<Download>> inFlight_;
    std::unordered_map<URL, Failure> failures_;
    // Cache file names by what holds them, and how many holds keep each.
    std::unordered_map<std::uint64_t, std::unordered_set<std::string>> holds_;
    std::unordered_map<std::string, std::size_t> heldNames_;
    std::uint64_t nextHold_ = 1;
    std::unordered_map<std::string, UserFile> userFiles_;
    std::unordered_map<std::uint32_t, MediaUsage> usage_;
};

}  // namespace tallowick
