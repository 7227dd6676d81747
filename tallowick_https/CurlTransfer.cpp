/*
 * Makes the HTTPS helper's two requests through libcurl's easy interface. `download` gives one
 * Receiver to both the header and body callbacks: the header callback keeps the latest Location,
 * and the body callback checks the status at the first body byte, enforces the byte limit and
 * writes to the descriptor. Afterwards `download` reads the libcurl result together with the
 * receiver's flags to build the answer. `head` lets libcurl follow redirects, throws any body away
 * and reports only the final status. Both call setCommonOptions before their own options, and the
 * handles sit in unique_ptrs so that every early return frees them.
 */
#include "tallowick_https/CurlTransfer.hpp"

#include <curl/curl.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tallowick::https {
namespace {

struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

// Shared by receive and receiveHeader through WRITEDATA and HEADERDATA for one download; its flags
// are read after the transfer to tell a deliberate stop from a failed write.
struct Receiver {
    CURL* handle = nullptr;
    std::optional<std::string> location;  // of the latest response
    int fd = -1;
    std::int64_t limit = 0;
    std::int64_t received = 0;
    bool statusChecked = false;
    bool badStatus = false;  // the body of a response we will not keep
    bool overLimit = false;  // more bytes than the limit allows
    int writeError = 0;      // errno of a failed write
};

// Returning anything other than `total` makes libcurl end the transfer with CURLE_WRITE_ERROR,
// which download maps back to a status, size or write failure through the flags.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& receiver = *static_cast<Receiver*>(context);
    const std::size_t total = size * count;
    // The headers are complete before the first body chunk, so the status is asked for only once.
    if (!receiver.statusChecked) {
        long status = 0;
        curl_easy_getinfo(receiver.handle, CURLINFO_RESPONSE_CODE, &status);
        if (!isSuccess(status)) {
            // Error pages and redirect bodies are not wanted: stop reading.
            receiver.badStatus = true;
            return 0;
        }
        receiver.statusChecked = true;
    }
    // With limit 100, 90 received and a 20-byte chunk: 10 < 20, so none of the chunk is written
    // and the file never passes the limit. A limit of 0 refuses the first byte. `received` never
    // exceeds `limit`, so the difference is not negative before the cast.
    if (receiver.limit < 0 || static_cast<std::uint64_t>(receiver.limit - receiver.received) < total) {
        receiver.overLimit = true;
        return 0;
    }
    std::size_t written = 0;
    // A write may take only part of the chunk; EINTR retries the same part.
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
    // Every response, including each interim one, starts with a status line, so this reset ties
    // `location` to the latest response only.
    if (line.starts_with("HTTP/")) {
        receiver.location.reset();
        return total;
    }
    constexpr std::string_view name = "location:";
    if (line.size() < name.size())
        return total;
    // The name is compared case-insensitively, so "LOCATION:" also matches.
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

// Keeps any bytes libcurl delivers for a HEAD out of its default writer, which prints to standard
// output.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

// `location` resolved against `base` (it may be relative); none when either
// cannot be parsed.
std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location)
{
    URLHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

std::string transportText(CURLcode code, const char* buffer)
{
    // The detailed error buffer is preferred; it stays empty when libcurl wrote nothing into it.
    return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// What both requests share: https only, verified peers, trust, time limit.
void setCommonOptions(CURL* handle, const HttpsRequest& request, const Trust& trust, char* errorText)
{
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.pem.empty()) {
        // CURL_BLOB_COPY makes libcurl copy the bytes, so the local blob may go out of scope.
        curl_blob blob{const_cast<char*>(trust.pem.data()), trust.pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMilliseconds));
    // `errorText` must outlive curl_easy_perform; both callers keep it on their stacks through the
    // transfer.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
}

HttpsAnswer failure(std::string text)
{
    HttpsAnswer answer;
    answer.failure = std::move(text);
    return answer;
}

}  // namespace

HttpsAnswer download(const HttpsRequest& request, int bodyFile, const Trust& trust)
{
    Handle owner(curl_easy_init());
    if (!owner)
        return failure("Cannot start an HTTPS transfer");
    CURL* handle = owner.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Receiver receiver;
    receiver.handle = handle;
    receiver.fd = bodyFile;
    receiver.limit = request.maxBytes;

    setCommonOptions(handle, request, trust, errorText);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Tallowick/" TALLOWICK_VERSION);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
    // A transfer slower than 1 byte per second for idleTimeoutSeconds is abandoned.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleTimeoutSeconds));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &receiveHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver);
    // An announced length over the limit ends the transfer before the body.
    // (0 means "no limit" to libcurl; the receiver enforces that case.)
    if (request.maxBytes > 0)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A response counts as answered even when the transfer stopped, as long as the stop came from
    // the announced size or from the callback refusing a status or the limit.
    const bool answered = code == CURLE_OK || code == CURLE_FILESIZE_EXCEEDED ||
                          (code == CURLE_WRITE_ERROR && (receiver.badStatus || receiver.overLimit));
    HttpsAnswer answer;
    if (!answered) {
        // A failed write to the body file is reported by its errno instead of libcurl's text.
        if (receiver.writeError != 0)
            answer.writeError = receiver.writeError;
        else
            answer.failure = transportText(code, errorText);
        return answer;
    }
    answer.status = status;
    answer.tooLarge = code == CURLE_FILESIZE_EXCEEDED || receiver.overLimit;
    if (receiver.location) {
        answer.location = receiver.location;
        // `redirect` may be empty while `location` is set, when the two cannot be resolved
        // together.
        answer.redirect = resolveRedirect(request.url, *receiver.location);
    }
    return answer;
}

HttpsAnswer head(const HttpsRequest& request, const Trust& trust)
{
    // The address is parsed first so that a bad one gets its own message. `url` is declared before
    // `owner`, so it is destroyed after the easy handle that uses it.
    URLHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return failure("Invalid address: " + request.url);
    Handle owner(curl_easy_init());
    if (!owner)
        return failure("Cannot start an HTTPS transfer");
    CURL* handle = owner.get();

    char errorText[CURL_ERROR_SIZE] = {};
    setCommonOptions(handle, request, trust, errorText);
    curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    // libcurl follows no redirects unless told; a few, and only to https.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK)
        return failure(transportText(code, errorText));
    long status = 0;
    // A status of 0 means no HTTP response line arrived.
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0)
        return failure("No HTTP response");
    HttpsAnswer answer;
    answer.status = status;
    return answer;
}

}  // namespace tallowick::https
