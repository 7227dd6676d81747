#include "TallowickKit/Media/MediaDownload.hpp"

#include "TallowickKit/Media/MediaError.hpp"
#include "TallowickKit/Media/MediaManager.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/HttpsHelper.hpp"
#include "TallowickKit/System/Sha256Hasher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallowick {
namespace {

constexpr std::int64_t copyChunk = 1 << 20;

std::system_error fileError(int error, const std::string& what)
{
    return std::system_error(error, std::generic_category(), what);
}

// The temporary file a transfer writes; removed unless it was moved into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& directory)
    {
        // A hidden name in the cache directory itself, so the final move is a
        // rename on one file system; purge removes leftovers of a crash.
        std::string pattern = (directory / ".download-XXXXXX").string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0)
            throw fileError(errno, "Cannot create a temporary file in " + directory.string());
        path_ = pattern;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    void write(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw fileError(errno, "Cannot write the temporary file " + path_.string());
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void truncate()
    {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            throw fileError(errno, "Cannot reuse the temporary file " + path_.string());
    }

    // Gives the file its cache name and mode; the file is no longer removed.
    void moveTo(const std::filesystem::path& dest)
    {
        ::fchmod(fd_, 0644);  // a failure leaves the file usable for root
        ::close(fd_);
        fd_ = -1;
        if (::rename(path_.c_str(), dest.c_str()) != 0) {
            // Something other than a file (a directory) holds the name.
            std::error_code ignored;
            std::filesystem::remove_all(dest, ignored);
            if (::rename(path_.c_str(), dest.c_str()) != 0)
                throw fileError(errno, "Cannot move the download to " + dest.string());
        }
        path_.clear();
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

bool isSuccess(std::int64_t status)
{
    return status >= 200 && status <= 299;
}

struct CheckedCopy {
    std::int64_t size = 0;
    std::string digest;
};

// Copies what the helper left in `from` into `to`, hashing it on the way, and
// stops one byte past `maxBytes`: that is enough to know the body is too
// large. Reads by offset, so the helper's own position in the file counts
// for nothing.
CheckedCopy copyHashing(int from, const TemporaryFile& to, std::int64_t maxBytes)
{
    const std::int64_t readLimit = maxBytes < 0 ? 0 : (maxBytes == INT64_MAX ? maxBytes : maxBytes + 1);
    Sha256Hasher hash;
    std::vector<char> buffer(copyChunk);
    std::int64_t copied = 0;
    while (copied < readLimit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(readLimit - copied, copyChunk));
        const ssize_t n = ::pread(from, buffer.data(), want, copied);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw fileError(errno, "Cannot read the downloaded file");
        if (n == 0)
            break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        hash.update(chunk);
        to.write(chunk);
        copied += n;
    }
    return CheckedCopy{copied, hash.finishHex()};
}

}  // namespace

asio::awaitable<std::filesystem::path> downloadToCache(DownloadRequest request)
{
    std::error_code created;
    std::filesystem::create_directories(request.cacheDir, created);
    if (created)
        throw fileError(created.value(), "Cannot create the directory " + request.cacheDir.string());
    // The file the helper writes the body into. Nothing the helper could
    // still write is ever kept: once its run has ended (and with it, where
    // the system allows, everything it started), the body is copied into a
    // file of our own, and only that copy is checked and moved into place.
    auto received = std::make_unique<TemporaryFile>(request.cacheDir);

    const TransferSettings& settings = request.settings;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.resourceTimeoutSeconds);
    URL current = request.url;
    int redirects = 0;
    HttpsAnswer answer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw TransportError("Operation timed out");
        received->truncate();
        HttpsRequest hop;
        hop.kind = HttpsRequest::Kind::download;
        hop.url = current.absoluteString();
        if (settings.caFile)
            hop.caFile = settings.caFile->string();
        hop.timeoutMilliseconds = left.count();
        hop.connectTimeoutSeconds = settings.connectTimeoutSeconds;
        hop.idleTimeoutSeconds = settings.idleTimeoutSeconds;
        hop.maxBytes = request.maxBytes;
        // Made apart from the co_await (see MediaManager::fetchOnActor).
        auto asking = askHttpsHelper(std::move(hop), received->fd(), settings.helper);
        answer = co_await std::move(asking);
        if (answer.failure)
            throw TransportError(*answer.failure);
        if (answer.writeError != 0)
            throw fileError(answer.writeError, "Cannot write the temporary file " + received->path().string());

        if (answer.status < 300 || answer.status > 399 || !answer.location)
            break;
        if (redirects == settings.maxRedirects)
            throw TransportError("Maximum (" + std::to_string(settings.maxRedirects) + ") redirects followed");
        ++redirects;
        std::optional<URL> next;
        if (answer.redirect)
            next = URL::parse(*answer.redirect);
        if (!next)
            throw TransportError("Invalid redirect target: " + *answer.location);
        if (std::optional<MediaError> refused = MediaManager::checkPolicy(*next, request.branding))
            throw *refused;
        current = std::move(*next);
    }

    if (!isSuccess(answer.status))
        throw MediaError::download("HTTP " + std::to_string(answer.status) + " for " + request.url.absoluteString(),
                                   request.url);
    // Copying and hashing a large file would hold up the caller's loop. The
    // helper's file goes with the check, whatever its outcome, before the
    // caller hears of it.
    auto checkAndMove = [received = std::move(received), request = std::move(request),
                         tooLarge = answer.tooLarge]() mutable {
        const std::unique_ptr<TemporaryFile> helpersFile = std::move(received);
        if (tooLarge)
            throw MediaError::tooLarge(request.url);
        TemporaryFile kept(request.cacheDir);
        const CheckedCopy copy = copyHashing(helpersFile->fd(), kept, request.maxBytes);
        if (request.maxBytes < 0 || copy.size > request.maxBytes)
            throw MediaError::tooLarge(request.url);
        if (request.sha256 && copy.digest != *request.sha256)
            throw MediaError::hashMismatch(request.url);
        std::error_code ignored;
        std::filesystem::create_directories(request.dest.parent_path(), ignored);
        kept.moveTo(request.dest);
        return request.dest;
    };
    auto checking = runBlocking(std::move(checkAndMove));
    co_return co_await std::move(checking);
}

}  // namespace tallowick
