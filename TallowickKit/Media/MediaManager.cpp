#include "TallowickKit/Media/MediaManager.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"
#include "TallowickKit/System/Sha256Hasher.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

namespace tallowick {

// One running download; the calls that join it wait for `done` to be
// cancelled and then read the outcome.
struct MediaManager::Download {
    Download(const asio::strand<asio::any_io_executor>& strand, MediaOwner owner, std::optional<std::string> sha256)
        : done(strand, asio::steady_timer::time_point::max()), owner(owner), sha256(std::move(sha256))
    {
    }
    asio::steady_timer done;
    // Whose rules and digest its outcome answers to.
    MediaOwner owner;
    std::optional<std::string> sha256;
    bool finished = false;
    std::filesystem::path path;
    std::exception_ptr failure;
};

namespace {

constexpr double failureMemorySeconds = 60;
// Temporary files of downloads: see MediaDownload.cpp.
constexpr std::string_view temporaryDownloadPrefix = ".download-";
constexpr double liveDownloadSeconds = 3600;
constexpr std::size_t digestChunk = 1 << 20;

std::string lowercased(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Extensions become part of file names that root writes, so only a short
// run of plain characters may: no "/", "..", NUL or control characters.
bool isPlainExtension(const std::string& text)
{
    if (text.size() > 16)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '_';
    });
}

std::system_error cacheFileError(int error, const std::string& what)
{
    return std::system_error(error, std::generic_category(), what);
}

// Writes bytes to a hidden temporary file beside `dest`, gives it mode 0644
// and renames it over `dest`, so readers see the old file or the whole new one.
void writeAtomically(const std::filesystem::path& dest, const Bytes& data)
{
    std::string pattern = (dest.parent_path() / ".inline-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw cacheFileError(errno, "Cannot create a temporary file in " + dest.parent_path().string());
    std::size_t written = 0;
    int error = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    ::fchmod(fd, 0644);  // a failure to set the mode is not fatal
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(pattern.c_str(), dest.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(pattern.c_str());
        throw cacheFileError(error, "Cannot write " + dest.string());
    }
}

std::string failureText(const std::exception_ptr& failure, const std::optional<URL>& url)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MediaError& error) {
        return error.logDescription();
    } catch (const std::exception& error) {
        return url ? redactedForLog(error.what(), *url) : std::string(error.what());
    } catch (...) {
        return "unknown failure";
    }
}

struct Target {
    URL url;
    std::optional<std::string> sha256;
};

void collectTargets(const MediaRef& ref, std::vector<Target>& out)
{
    std::visit(
        [&](const auto& node) {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, MediaRef::Remote>) {
                out.push_back(Target{node.url, node.sha256});
                if (node.fallback)
                    collectTargets(*node.fallback, out);
            } else if constexpr (std::is_same_v<Node, MediaRef::Appearance>) {
                collectTargets(*node.light, out);
                collectTargets(*node.dark, out);
            } else if constexpr (std::is_same_v<Node, MediaRef::WithFallback>) {
                collectTargets(*node.primary, out);
                collectTargets(*node.fallback, out);
            }
        },
        ref.node);
}

// The digest of what `fd` holds from where it stands, read in 1 MiB chunks;
// none when it cannot be read to its end.
std::optional<std::string> digestOfDescriptor(int fd)
{
    Sha256Hasher hash;
    std::vector<std::uint8_t> buffer(digestChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;  // a file that cannot be read whole has no digest
        if (n == 0)
            break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    return hash.finishHex();
}

enum class OnMismatch { deleteFile, keepFile };

// Whether the cached file at `path` has the digest `expected`. One that has
// not, or cannot be read to its end, is deleted when asked, but only the file
// this check opened and only while the path still names it: a download of
// the same address may have put a new file there meanwhile, and a path that
// cannot be opened is no file of ours to judge. Blocks for a read of the
// whole file.
bool cachedCopyMatches(const std::filesystem::path& path, const std::string& expected, OnMismatch onMismatch)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat hashed {};
    if (!file || ::fstat(file.get(), &hashed) != 0)
        return false;
    if (digestOfDescriptor(file.get()) == expected)
        return true;
    if (onMismatch == OnMismatch::keepFile)
        return false;
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0 && current.st_dev == hashed.st_dev && current.st_ino == hashed.st_ino) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return false;
}

bool ownedAndPrivate(const struct stat& info)
{
    return info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

std::string userLimitText(std::uint32_t uid, const std::string& amount, const std::string& bound,
                          const std::optional<URL>& url)
{
    std::string text = "uid " + std::to_string(uid) + "'s dialogs would keep " + amount +
                       " in the media cache, more than the " + bound + " one user may keep";
    if (url)
        text += ": " + url->absoluteString();
    return text;
}

}  // namespace

std::shared_ptr<MediaManager> MediaManager::create(asio::any_io_executor executor, std::filesystem::path cacheDir,
                                                   MediaManagerOptions options)
{
    return std::shared_ptr<MediaManager>(new MediaManager(std::move(executor), std::move(cacheDir), std::move(options)));
}

MediaManager::MediaManager(asio::any_io_executor executor, std::filesystem::path cacheDir,
                           MediaManagerOptions options)
    : strand_(asio::make_strand(std::move(executor))),
      cacheDir_(std::move(cacheDir)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock::shared()),
      log_(options_.log ? *options_.log : Log::shared())
{
}

double MediaManager::now() const
{
    return clock_.now().secondsSinceReference;
}

std::filesystem::path MediaManager::cachePath(const URL& url) const
{
    const std::string& text = url.absoluteString();
    std::string extension = lowercased(url.pathExtension());
    if (extension.empty() || !isPlainExtension(extension))
        extension = "bin";
    return cacheDir_ / (sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) + "." +
                        extension);
}

// MARK: - Policy and digests

std::optional<MediaError> MediaManager::checkPolicy(const URL& url, const Branding& branding)
{
    const std::optional<std::string> scheme = url.scheme();
    if (!scheme || lowercased(*scheme) != "https")
        return MediaError::insecureScheme(url);
    const std::optional<std::string> host = url.host();
    if (branding.allowsHost(host ? std::optional<std::string_view>(*host) : std::nullopt))
        return std::nullopt;
    return MediaError::hostNotAllowed(url);
}

std::string MediaManager::sha256(std::span<const std::uint8_t> bytes)
{
    return Sha256Hasher::hex(bytes);
}

std::optional<std::string> MediaManager::sha256(const std::filesystem::path& fileAt)
{
    const UniqueFd file(::open(fileAt.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    return digestOfDescriptor(file.get());
}

std::string MediaManager::sniffExtension(std::span<const std::uint8_t> bytes)
{
    auto startsWith = [&](std::initializer_list<std::uint8_t> signature) {
        return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
    };
    if (startsWith({0x89, 0x50, 0x4E, 0x47}))
        return "png";
    if (startsWith({0xFF, 0xD8, 0xFF}))
        return "jpg";
    if (startsWith({'G', 'I', 'F'}))
        return "gif";
    if (startsWith({'%', 'P', 'D', 'F'}))
        return "pdf";
    if (bytes.size() >= 12 && bytes[4] == 'f' && bytes[5] == 't' && bytes[6] == 'y' && bytes[7] == 'p') {
        // The brand's first three bytes are ASCII when it begins with one of
        // these, so comparing bytes equals comparing the decoded text.
        auto brandStarts = [&](const char* three) {
            return bytes[8] == three[0] && bytes[9] == three[1] && bytes[10] == three[2];
        };
        if (brandStarts("hei") || brandStarts("mif"))
            return "heic";
        return "mp4";
    }
    return "bin";
}

// MARK: - Fetch

asio::awaitable<std::filesystem::path> MediaManager::fetch(URL url, std::optional<std::string> sha256,
                                                           Branding branding, std::int64_t maxBytes)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_, self->fetchOnActor(std::move(url), std::move(sha256), std::move(branding), maxBytes),
        asio::use_awaitable);
}

asio::awaitable<std::filesystem::path> MediaManager::fetchOnActor(URL url, std::optional<std::string> sha256,
                                                                  Branding branding, std::int64_t maxBytes,
                                                                  MediaOwner owner)
{
    if (std::optional<MediaError> refused = checkPolicy(url, branding))
        throw *refused;

    const std::filesystem::path dest = cachePath(url);
    const std::string name = dest.filename().string();
    // Looked at again after waiting for a download that another owner, or
    // another digest, started: its outcome answered to that one's rules.
    for (;;) {
        if (owner.isAdministrator())
            adopt(name);
        std::error_code ignored;
        if (std::filesystem::exists(dest, ignored)) {
            if (!sha256)
                co_return dest;
            // Read on the pool: a large file would hold up every other
            // operation of the actor, and the daemon's engine with it, for
            // its whole read. A user's dialog deletes nothing: the file may
            // be the one the administrator's dialogs show.
            const OnMismatch onMismatch = owner.isAdministrator() ? OnMismatch::deleteFile : OnMismatch::keepFile;
            auto check = [dest, expected = *sha256, onMismatch] {
                return cachedCopyMatches(dest, expected, onMismatch);
            };
            auto checking = runBlocking(std::move(check));
            if (co_await std::move(checking))
                co_return dest;
            if (!owner.isAdministrator())
                throw MediaError::hashMismatch(url);
        }

        if (auto it = failures_.find(url); it != failures_.end() && now() - it->second.date < failureMemorySeconds)
            throw it->second.error;

        const auto it = inFlight_.find(url);
        if (it == inFlight_.end())
            break;
        std::shared_ptr<Download> running = it->second;
        if (!running->finished) {
            asio::error_code woken;
            co_await running->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        if (running->owner != owner || running->sha256 != sha256)
            continue;
        if (running->failure)
            std::rethrow_exception(running->failure);
        co_return running->path;
    }

    // A user's download is charged before it starts: one file, and the most
    // it may write, which is what is left of the user's bytes when that is
    // less than the size limit.
    std::int64_t limit = maxBytes;
    bool limitedByUser = false;
    if (owner.uid) {
        checkUserLimits(*owner.uid, 1, 0, url);
        const std::int64_t left = options_.userLimits.bytes - usage_[*owner.uid].bytes;
        if (maxBytes > left) {
            limit = std::max<std::int64_t>(left, 0);
            limitedByUser = true;
        }
        charge(*owner.uid, 1, std::max<std::int64_t>(limit, 0));
    }

    auto download = std::make_shared<Download>(strand_, owner, sha256);
    inFlight_[url] = download;

    // The transfer runs in a helper process and the file work on the pool,
    // so the actor serves other calls meanwhile. The awaitable is made in a
    // statement of its own: GCC 12 destroys temporaries of a co_await
    // expression twice.
    std::exception_ptr failure;
    std::filesystem::path result;
    try {
        auto transfer = downloadToCache(DownloadRequest{url, cacheDir_, dest, sha256, limit, branding,
                                                        options_.transfer});
        result = co_await std::move(transfer);
    } catch (const MediaError& raised) {
        failure = std::current_exception();
        // Cut off at what the user had left, not at the size limit: with
        // the charge still held, one byte more than the user holds now.
        if (limitedByUser && raised.kind() == MediaError::Kind::tooLarge) {
            const std::int64_t wanted = saturatingSum(usage_[*owner.uid].bytes, 1);
            failure = std::make_exception_ptr(MediaError::userLimit(
                userLimitText(*owner.uid, "at least " + std::to_string(wanted) + " bytes",
                              std::to_string(options_.userLimits.bytes) + " bytes", url),
                url));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (owner.uid) {
        charge(*owner.uid, -1, -std::max<std::int64_t>(limit, 0));
        if (!failure) {
            std::error_code unknown;
            const std::uintmax_t size = std::filesystem::file_size(result, unknown);
            if (!unknown)
                recordUserFile(name, *owner.uid, static_cast<std::int64_t>(size));
        }
    }

    download->finished = true;
    download->path = result;
    download->failure = failure;
    download->done.cancel();

    if (!failure) {
        failures_.erase(url);
        log_.log(LogLevel::info, LogCategory::media, "Cached " + redactedForLog(url));
        inFlight_.erase(url);
        co_return result;
    }

    std::optional<MediaError> error;
    try {
        std::rethrow_exception(failure);
    } catch (const MediaError& raised) {
        error = raised;
    } catch (const std::exception& raised) {
        error = MediaError::download(url.absoluteString() + ": " + raised.what(), url);
    } catch (...) {
        error = MediaError::download(url.absoluteString() + ": unknown failure", url);
    }
    // What failed against a user's own digest or bounds says nothing about
    // the address: the administrator's fetches must not be refused for it.
    const bool aboutTheAddress = owner.isAdministrator() || (error->kind() != MediaError::Kind::hashMismatch &&
                                                             error->kind() != MediaError::Kind::userLimit);
    if (aboutTheAddress)
        remember(url, *error);
    log_.log(LogLevel::error, LogCategory::media, error->logDescription());
    inFlight_.erase(url);
    throw *error;
}

void MediaManager::remember(const URL& url, const MediaError& error)
{
    // Entries past the minute only block nothing; dropping them keeps the
    // map from growing for the daemon's whole life.
    const double current = now();
    std::erase_if(failures_, [&](const auto& entry) { return current - entry.second.date >= failureMemorySeconds; });
    failures_.erase(url);
    while (!failures_.empty() && failures_.size() >= std::max<std::size_t>(options_.maxRememberedFailures, 1)) {
        auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
            return a.second.date < b.second.date;
        });
        failures_.erase(oldest);
    }
    failures_.insert_or_assign(url, Failure{current, error});
}

// MARK: - Inline bytes

asio::awaitable<std::filesystem::path> MediaManager::storeInline(Bytes data, std::optional<std::string> type)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    auto body = [](std::shared_ptr<MediaManager> me, Bytes bytes,
                   std::optional<std::string> kind) -> asio::awaitable<std::filesystem::path> {
        co_return co_await me->storeInlineOnActor(bytes, std::move(kind));
    };
    co_return co_await asio::co_spawn(strand_, body(self, std::move(data), std::move(type)), asio::use_awaitable);
}

asio::awaitable<std::filesystem::path> MediaManager::storeInlineOnActor(const Bytes& data,
                                                                        std::optional<std::string> type,
                                                                        MediaOwner owner)
{
    // Named, looked for and written on the pool: hashing and writing
    // megabytes would hold up every other operation of the actor, and the
    // daemon's engine with it. What the cache knows of users' files stays
    // on the strand.
    const std::filesystem::path dir = cacheDir_;
    auto look = [&data, type = std::move(type), dir] {
        const std::string extension = lowercased(type && isPlainExtension(*type) ? *type : sniffExtension(data));
        std::string name = "inline-" + sha256(data) + "." + extension;
        std::error_code error;
        const bool there = std::filesystem::exists(dir / name, error);
        return std::pair(std::move(name), there);
    };
    const auto [name, there] = co_await runBlocking(std::move(look));
    const std::filesystem::path dest = dir / name;
    if (owner.isAdministrator())
        adopt(name);
    if (there)
        co_return dest;
    const auto bytes = static_cast<std::int64_t>(data.size());
    if (owner.uid)
        checkUserLimits(*owner.uid, 1, bytes, std::nullopt);
    auto write = [&data, dir, dest] {
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        if (error)
            throw cacheFileError(error.value(), "Cannot create the directory " + dir.string());
        writeAtomically(dest, data);
    };
    co_await runBlocking(std::move(write));
    if (owner.uid)
        recordUserFile(name, *owner.uid, bytes);
    co_return dest;
}

// MARK: - What users' dialogs hold

void MediaManager::checkUserLimits(std::uint32_t uid, std::size_t files, std::int64_t bytes,
                                   const std::optional<URL>& url) const
{
    const MediaUserLimits& limits = options_.userLimits;
    MediaUsage held;
    if (const auto found = usage_.find(uid); found != usage_.end())
        held = found->second;
    if (held.files + files > limits.files)
        throw MediaError::userLimit(userLimitText(uid, std::to_string(held.files + files) + " files",
                                                  std::to_string(limits.files), url),
                                    url);
    if (bytes > limits.bytes - held.bytes)
        throw MediaError::userLimit(userLimitText(uid, std::to_string(saturatingSum(held.bytes, bytes)) + " bytes",
                                                  std::to_string(limits.bytes) + " bytes", url),
                                    url);
}

void MediaManager::charge(std::uint32_t uid, std::int64_t files, std::int64_t bytes)
{
    MediaUsage& held = usage_[uid];
    held.files = static_cast<std::size_t>(static_cast<std::int64_t>(held.files) + files);
    held.bytes += bytes;
    if (held == MediaUsage{})
        usage_.erase(uid);
}

void MediaManager::recordUserFile(const std::string& name, std::uint32_t uid, std::int64_t bytes)
{
    adopt(name);  // an entry left from a file that went meanwhile
    userFiles_.insert_or_assign(name, UserFile{uid, bytes});
    charge(uid, 1, bytes);
}

void MediaManager::adopt(const std::string& name)
{
    const auto found = userFiles_.find(name);
    if (found == userFiles_.end())
        return;
    charge(found->second.uid, -1, -found->second.bytes);
    userFiles_.erase(found);
}

void MediaManager::keep(const Localizing& localizing, const std::filesystem::path& path)
{
    const auto hold = holds_.find(localizing.hold);
    const std::string name = path.filename().string();
    if (hold == holds_.end() || path != cacheDir_ / name)
        return;  // a local file of the dialog's own, not the cache's
    if (hold->second.insert(name).second)
        ++heldNames_[name];
}

void MediaManager::giveBack(std::uint64_t hold)
{
    asio::post(strand_, [self = shared_from_this(), hold] { self->releaseOnActor(hold); });
}

void MediaManager::releaseOnActor(std::uint64_t hold)
{
    const auto found = holds_.find(hold);
    if (found == holds_.end())
        return;
    const std::unordered_set<std::string> names = std::move(found->second);
    holds_.erase(found);
    for (const std::string& name : names) {
        const auto held = heldNames_.find(name);
        if (held == heldNames_.end() || --held->second > 0)
            continue;
        heldNames_.erase(held);
        // A user's file that nothing needs any more goes; the
        // administrator's stay for the purge to judge.
        if (userFiles_.contains(name)) {
            std::error_code ignored;
            std::filesystem::remove(cacheDir_ / name, ignored);
            adopt(name);
        }
    }
}

asio::awaitable<MediaUsage> MediaManager::usage(std::uint32_t uid)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    auto body = [](std::shared_ptr<MediaManager> me, std::uint32_t user) -> asio::awaitable<MediaUsage> {
        const auto found = me->usage_.find(user);
        co_return found == me->usage_.end() ? MediaUsage{} : found->second;
    };
    co_return co_await asio::co_spawn(strand_, body(self, uid), asio::use_awaitable);
}

// MARK: - Localisation

asio::awaitable<std::optional<MediaRef>> MediaManager::localize(std::optional<MediaRef> ref, Branding branding,
                                                                std::int64_t maxBytes)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_, self->localizeOnActor(std::move(ref), std::move(branding), maxBytes, Localizing{}),
        asio::use_awaitable);
}

asio::awaitable<std::optional<MediaRef>> MediaManager::localizeOnActor(std::optional<MediaRef> ref,
                                                                       Branding branding, std::int64_t maxBytes,
                                                                       Localizing localizing)
{
    if (!ref)
        co_return std::nullopt;

    if (std::holds_alternative<MediaRef::Symbol>(ref->node))
        co_return ref;

    if (const auto* inlined = std::get_if<MediaRef::Inline>(&ref->node)) {
        // `ref`, and the bytes in it, live in this frame while it waits.
        const std::filesystem::path file = co_await storeInlineOnActor(inlined->data, inlined->type, localizing.owner);
        keep(localizing, file);
        co_return MediaRef::path(file.string());
    }

    if (const auto* local = std::get_if<MediaRef::Path>(&ref->node)) {
        const std::string expanded = expandTilde(local->path);
        if (::faccessat(AT_FDCWD, expanded.c_str(), R_OK, AT_EACCESS) == 0)
            co_return MediaRef::path(expanded);
        throw MediaError::missing(local->path);
    }

    if (const auto* remote = std::get_if<MediaRef::Remote>(&ref->node)) {
        const URL url = remote->url;
        const std::optional<std::string> digest = remote->sha256;
        const MediaRefPtr fallback = remote->fallback;
        const bool required = remote->required;
        std::exception_ptr failure;
        std::filesystem::path file;
        try {
            file = co_await fetchOnActor(url, digest, branding, maxBytes, localizing.owner);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            keep(localizing, file);
            co_return MediaRef::path(file.string());
        }
        if (fallback) {
            log_.log(LogLevel::notice, LogCategory::media,
                     "Using fallback for " + redactedForLog(url) + ": " + failureText(failure, url));
            co_return co_await localizeOnActor(*fallback, branding, maxBytes, localizing);
        }
        if (required)
            std::rethrow_exception(failure);
        co_return std::nullopt;
    }

    if (const auto* pair = std::get_if<MediaRef::Appearance>(&ref->node)) {
        const MediaRefPtr lightRef = pair->light;
        const MediaRefPtr darkRef = pair->dark;
        std::optional<MediaRef> light, dark;
        std::exception_ptr lightFailure, darkFailure;
        try {
            light = co_await localizeOnActor(*lightRef, branding, maxBytes, localizing);
        } catch (...) {
            lightFailure = std::current_exception();
        }
        try {
            dark = co_await localizeOnActor(*darkRef, branding, maxBytes, localizing);
        } catch (...) {
            darkFailure = std::current_exception();
        }
        if (light && dark)
            co_return MediaRef::appearance(std::move(*light), std::move(*dark));
        if (light)
            co_return light;
        if (dark)
            co_return dark;
        if (lightFailure)
            std::rethrow_exception(lightFailure);
        if (darkFailure)
            std::rethrow_exception(darkFailure);
        co_return std::nullopt;
    }

    const auto& withFallback = std::get<MediaRef::WithFallback>(ref->node);
    const MediaRefPtr primary = withFallback.primary;
    const MediaRefPtr fallback = withFallback.fallback;
    std::optional<MediaRef> localized;
    std::exception_ptr failure;
    try {
        localized = co_await localizeOnActor(*primary, branding, maxBytes, localizing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && localized)
        co_return localized;
    if (failure)
        log_.log(LogLevel::notice, LogCategory::media, "Using fallback: " + failureText(failure, std::nullopt));
    co_return co_await localizeOnActor(*fallback, branding, maxBytes, localizing);
}

asio::awaitable<Dialog> MediaManager::localize(Dialog dialog, Branding branding, std::int64_t maxBytes)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    // Handing a result across executors needs a default value; Dialog has none.
    auto body = [](std::shared_ptr<MediaManager> me, Dialog input, Branding rule,
                   std::int64_t limit) -> asio::awaitable<std::optional<Dialog>> {
        co_return co_await me->localizeDialogOnActor(std::move(input), std::move(rule), limit, Localizing{});
    };
    std::optional<Dialog> localized =
        co_await asio::co_spawn(strand_, body(self, std::move(dialog), std::move(branding), maxBytes),
                                asio::use_awaitable);
    co_return std::move(*localized);
}

asio::awaitable<HeldDialog> MediaManager::localize(Dialog dialog, Branding branding, std::int64_t maxBytes,
                                                   MediaOwner owner)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    auto body = [](std::shared_ptr<MediaManager> me, Dialog input, Branding rule, std::int64_t limit,
                   MediaOwner whose) -> asio::awaitable<std::optional<HeldDialog>> {
        const std::uint64_t id = me->nextHold_++;
        me->holds_[id];
        // Made first, so that a failure gives back what was kept until then.
        MediaHold hold(me, id);
        Dialog localized = co_await me->localizeDialogOnActor(std::move(input), std::move(rule), limit,
                                                              Localizing{whose, id});
        co_return HeldDialog{std::move(localized), std::move(hold)};
    };
    std::optional<HeldDialog> held =
        co_await asio::co_spawn(strand_, body(self, std::move(dialog), std::move(branding), maxBytes, owner),
                                asio::use_awaitable);
    co_return std::move(*held);
}

asio::awaitable<Dialog> MediaManager::localizeDialogOnActor(Dialog dialog, Branding branding, std::int64_t maxBytes,
                                                            Localizing localizing)
{
    if (dialog.icon) {
        std::optional<MediaRef> icon;
        bool failed = false;
        try {
            icon = co_await localizeOnActor(dialog.icon, branding, maxBytes, localizing);
        } catch (...) {
            failed = true;
        }
        if (failed || !icon)
            log_.log(LogLevel::notice, LogCategory::media, "Icon unavailable; using default");
        dialog.icon = failed ? std::nullopt : std::move(icon);
    }

    std::vector<MediaItem> media;
    media.reserve(dialog.media.size());
    for (std::size_t i = 0; i < dialog.media.size(); ++i) {
        MediaItem item = dialog.media[i];
        if (item.kind == MediaKind::web) {
            for (const URL& url : item.source.remoteURLs())
                if (std::optional<MediaError> refused = checkPolicy(url, branding))
                    throw *refused;
            media.push_back(std::move(item));
            continue;
        }
        std::optional<MediaRef> source = co_await localizeOnActor(item.source, branding, maxBytes, localizing);
        if (!source)
            continue;
        item.source = std::move(*source);
        media.push_back(std::move(item));
    }
    dialog.media = std::move(media);
    co_return dialog;
}

// MARK: - Prefetch and purge

asio::awaitable<void> MediaManager::prefetch(std::vector<Dialog> dialogs, Branding branding, std::int64_t maxBytes)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    co_await asio::co_spawn(strand_, self->prefetchOnActor(std::move(dialogs), std::move(branding), maxBytes),
                            asio::use_awaitable);
}

asio::awaitable<void> MediaManager::prefetchOnActor(std::vector<Dialog> dialogs, Branding branding,
                                                    std::int64_t maxBytes)
{
    std::vector<Target> targets;
    for (const Dialog& dialog : dialogs) {
        if (dialog.icon)
            collectTargets(*dialog.icon, targets);
        for (const MediaItem& item : dialog.media)
            if (item.kind != MediaKind::web)
                collectTargets(item.source, targets);
    }
    if (branding.logo)
        collectTargets(*branding.logo, targets);
    if (branding.defaultIcon)
        collectTargets(*branding.defaultIcon, targets);

    for (Target& target : targets) {
        try {
            co_await fetchOnActor(std::move(target.url), std::move(target.sha256), branding, maxBytes);
        } catch (...) {
            // Prefetching only warms the cache; presentation reports failures.
        }
    }
}

asio::awaitable<void> MediaManager::purge(std::unordered_set<URL> keeping, std::int64_t olderThanDays)
{
    std::shared_ptr<MediaManager> self = shared_from_this();
    auto body = [](std::shared_ptr<MediaManager> me, std::unordered_set<URL> kept,
                   std::int64_t days) -> asio::awaitable<void> {
        me->purgeOnActor(kept, days);
        co_return;
    };
    co_await asio::co_spawn(strand_, body(self, std::move(keeping), olderThanDays), asio::use_awaitable);
}

void MediaManager::purgeOnActor(const std::unordered_set<URL>& keeping, std::int64_t olderThanDays)
{
    std::unordered_set<std::string> kept;
    for (const URL& url : keeping) {
        const std::string name = cachePath(url).filename().string();
        adopt(name);  // the configuration relies on it now
        kept.insert(name);
    }

    DIR* directory = ::opendir(cacheDir_.c_str());
    if (!directory)
        return;
    // Days times seconds in double: a huge setting must not overflow.
    const double cutoff = clock_.now().unixTime() - static_cast<double>(olderThanDays) * 86400.0;
    const int fd = ::dirfd(directory);
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        // What a presentation holds is in use, whatever its age.
        if (name == "." || name == ".." || kept.contains(name) || heldNames_.contains(name))
            continue;
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // no readable date: keep
        const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        // A download in progress writes its temporary file here; it is
        // touched with every chunk, so only a crash's leftover grows old.
        if (name.starts_with(temporaryDownloadPrefix) && modified >= clock_.now().unixTime() - liveDownloadSeconds)
            continue;
        if (modified < cutoff)
            doomed.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : doomed) {
        std::error_code ignored;
        std::filesystem::remove_all(cacheDir_ / name, ignored);
        adopt(name);  // gone: it counts for nobody
    }
}

// MARK: - Preview directory

std::filesystem::path MediaManager::previewCacheDirectory()
{
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    return previewCacheDirectory(env("XDG_RUNTIME_DIR"), env("XDG_CACHE_HOME"), env("HOME"));
}

std::filesystem::path MediaManager::previewCacheDirectory(const std::string& runtimeDir, const std::string& cacheHome,
                                                          const std::string& home)
{
    auto usable = [](const std::string& dir) { return !dir.empty() && dir.front() == '/'; };
    std::filesystem::path base;
    if (usable(runtimeDir)) {
        base = runtimeDir;
    } else if (usable(cacheHome)) {
        base = cacheHome;
    } else if (usable(home)) {
        base = std::filesystem::path(home) / ".cache";
    } else {
        throw Error("Cannot place the preview media cache: ", "no runtime, cache or home directory");
    }
    const std::filesystem::path dir = base / "tallowick-preview-media";

    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error("Cannot create the preview media cache: ", dir.string() + ": " + std::strerror(errno));
    // Opened without following a link, so a planted symlink is refused.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Error("Cannot open the preview media cache: ", dir.string() + ": " + std::strerror(errno));
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && ownedAndPrivate(info);
    ::close(fd);
    if (!ok)
        throw Error("The preview media cache is not private: ", dir.string());
    return dir;
}

}  // namespace tallowick
