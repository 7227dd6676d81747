#include "TallowickKit/Media/MediaDownload.hpp"

#include "TallowickKit/Media/MediaError.hpp"
#include "TallowickKit/Media/MediaManager.hpp"

#include "TallowickKit/System/CurlLibrary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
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

struct Receiver {
    CURL* handle = nullptr;
    std::optional<std::string> location;  // of the latest response
    int fd = -1;
    std::int64_t limit = 0;
    std::int64_t received = 0;
    bool statusChecked = false;
    bool badStatus = false;   // the body of a response we will not keep
    bool overLimit = false;   // more bytes than the limit allows
    int writeError = 0;       // errno of a failed write

    void reset(int file)
    {
        fd = file;
        received = 0;
        location.reset();
        statusChecked = badStatus = overLimit = false;
        writeError = 0;
    }
};

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& receiver = *static_cast<Receiver*>(context);
    const std::size_t total = size * count;
    if (!receiver.statusChecked) {
        long status = 0;
        CurlLibrary::get()->easy_getinfo(receiver.handle, CURLINFO_RESPONSE_CODE, &status);
        if (!isSuccess(status)) {
            // Error pages and redirect bodies are not wanted: stop reading.
            receiver.badStatus = true;
            return 0;
        }
        receiver.statusChecked = true;
    }
    if (receiver.limit < 0 || static_cast<std::uint64_t>(receiver.limit - receiver.received) < total) {
        receiver.overLimit = true;
        return 0;
    }
    std::size_t written = 0;
    while (written < total) {
        const ssize_t n = ::write(receiver.fd, data + written, total - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            receiver.writeError = errno;
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    receiver.received += static_cast<std::int64_t>(total);
    return total;
}

// Keeps the Location of the latest response; libcurl computes its own
// redirect target only for transfers that end without error, and we stop
// reading the body of every response that is not a success.
std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& receiver = *static_cast<Receiver*>(context);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        receiver.location.reset();
        return total;
    }
    constexpr std::string_view name = "location:";
    if (line.size() < name.size())
        return total;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return total;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    receiver.location = std::string(line);
    return total;
}

// `location` resolved against `base` (it may be relative); none when either
// cannot be parsed.
std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location)
{
    const CurlLibrary& curl = *CurlLibrary::get();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl.url(), curl.url_cleanup);
    if (!handle || curl.url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl.url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl.url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string resolved(text);
    curl.free(text);
    return resolved;
}

struct HandleDeleter {
    void operator()(CURL* handle) const { CurlLibrary::get()->easy_cleanup(handle); }
};

std::string transportText(CURLcode code, const char* buffer)
{
    return buffer[0] != '\0' ? std::string(buffer) : std::string(CurlLibrary::get()->easy_strerror(code));
}

}  // namespace

std::filesystem::path downloadToCache(const DownloadRequest& request)
{
    const CurlLibrary* library = CurlLibrary::get();
    if (!library)
        throw TransportError("libcurl is not available");
    const CurlLibrary& curl = *library;

    std::error_code created;
    std::filesystem::create_directories(request.cacheDir, created);
    if (created)
        throw fileError(created.value(), "Cannot create the directory " + request.cacheDir.string());
    TemporaryFile temporary(request.cacheDir);

    std::unique_ptr<CURL, HandleDeleter> owner(curl.easy_init());
    if (!owner)
        throw TransportError("Cannot start an HTTPS transfer");
    CURL* handle = owner.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Receiver receiver;
    receiver.handle = handle;
    receiver.limit = request.maxBytes;
    const TransferSettings& settings = request.settings;

    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.caFile)
        curl.easy_setopt(handle, CURLOPT_CAINFO, settings.caFile->c_str());
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.idleTimeoutSeconds);
    curl.easy_setopt(handle, CURLOPT_USERAGENT, "Tallowick/" TALLOWICK_VERSION);
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &receiveHeader);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, &receiver);
    // An announced length over the limit ends the transfer before the body.
    // (0 means "no limit" to libcurl; the receiver enforces that case.)
    if (request.maxBytes > 0)
        curl.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.resourceTimeoutSeconds);
    URL current = request.url;
    int redirects = 0;
    CURLcode code = CURLE_OK;
    long status = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw TransportError("Operation timed out");
        curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl.easy_setopt(handle, CURLOPT_URL, current.absoluteString().c_str());
        temporary.truncate();
        receiver.reset(temporary.fd());
        errorText[0] = '\0';

        code = curl.easy_perform(handle);
        status = 0;
        curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        const bool answered = code == CURLE_OK || code == CURLE_FILESIZE_EXCEEDED ||
                              (code == CURLE_WRITE_ERROR && (receiver.badStatus || receiver.overLimit));
        if (!answered) {
            if (receiver.writeError != 0)
                throw fileError(receiver.writeError, "Cannot write the temporary file " + temporary.path().string());
            throw TransportError(transportText(code, errorText));
        }

        if (status < 300 || status > 399 || !receiver.location)
            break;
        if (redirects == settings.maxRedirects)
            throw TransportError("Maximum (" + std::to_string(settings.maxRedirects) + ") redirects followed");
        ++redirects;
        std::optional<URL> next;
        if (std::optional<std::string> target = resolveRedirect(current.absoluteString(), *receiver.location))
            next = URL::parse(*target);
        if (!next)
            throw TransportError("Invalid redirect target: " + *receiver.location);
        if (std::optional<MediaError> refused = MediaManager::checkPolicy(*next, request.branding))
            throw *refused;
        current = std::move(*next);
    }

    if (!isSuccess(status))
        throw MediaError::download("HTTP " + std::to_string(status) + " for " + request.url.absoluteString(),
                                   request.url);
    if (code == CURLE_FILESIZE_EXCEEDED || receiver.overLimit || temporary.size() > request.maxBytes)
        throw MediaError::tooLarge(request.url);
    if (request.sha256) {
        std::optional<std::string> digest = MediaManager::sha256(temporary.path());
        if (!digest || *digest != *request.sha256)
            throw MediaError::hashMismatch(request.url);
    }

    std::error_code ignored;
    std::filesystem::create_directories(request.dest.parent_path(), ignored);
    temporary.moveTo(request.dest);
    return request.dest;
}

}  // namespace tallowick
