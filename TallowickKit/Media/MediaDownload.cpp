#include "TallowickKit/Media/MediaDownload.hpp"

#include "TallowickKit/Media/MediaError.hpp"
#include "TallowickKit/Media/MediaManager.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/HttpsHelper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

namespace tallowick {
namespace {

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

    void truncate()
    {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            throw fileError(errno, "Cannot reuse the temporary file " + path_.string());
    }

    std::int64_t size() const
    {
        struct stat info {};
        // Attributes that cannot be read count as an empty file.
        return ::fstat(fd_, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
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

}  // namespace

asio::awaitable<std::filesystem::path> downloadToCache(DownloadRequest request)
{
    std::error_code created;
    std::filesystem::create_directories(request.cacheDir, created);
    if (created)
        throw fileError(created.value(), "Cannot create the directory " + request.cacheDir.string());
    // Shared with the checks on the pool; removed with the last holder unless
    // it was moved into place.
    auto temporary = std::make_shared<TemporaryFile>(request.cacheDir);

    const TransferSettings& settings = request.settings;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.resourceTimeoutSeconds);
    URL current = request.url;
    int redirects = 0;
    HttpsAnswer answer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw TransportError("Operation timed out");
        temporary->truncate();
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
        auto asking = askHttpsHelper(std::move(hop), temporary->fd(), settings.helper);
        answer = co_await std::move(asking);
        if (answer.failure)
            throw TransportError(*answer.failure);
        if (answer.writeError != 0)
            throw fileError(answer.writeError, "Cannot write the temporary file " + temporary->path().string());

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
    // Reading a large file for its digest would hold up the caller's loop.
    auto checkAndMove = [temporary, request = std::move(request), tooLarge = answer.tooLarge] {
        if (tooLarge || temporary->size() > request.maxBytes)
            throw MediaError::tooLarge(request.url);
        if (request.sha256) {
            std::optional<std::string> digest = MediaManager::sha256(temporary->path());
            if (!digest || *digest != *request.sha256)
                throw MediaError::hashMismatch(request.url);
        }
        std::error_code ignored;
        std::filesystem::create_directories(request.dest.parent_path(), ignored);
        temporary->moveTo(request.dest);
        return request.dest;
    };
    auto checking = runBlocking(std::move(checkAndMove));
    co_return co_await std::move(checking);
}

}  // namespace tallowick
