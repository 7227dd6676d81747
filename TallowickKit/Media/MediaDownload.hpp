#pragma once

// One download of the media cache: the transfer into a temporary file beside
// the cache files, made by the HTTPS helper program one request at a time
// (System/HttpsHelper.hpp), each redirect target checked here before it is
// asked for. The helper is not trusted with what the cache keeps: after its
// run, its file is copied into a fresh file of our own while it is hashed,
// and only that copy is checked (status, size, digest) and moved into place
// under the cache name, on the blocking pool. It reads and writes no state of
// the cache actor.

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/URL.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tallowick {

// How a transfer may take its time and whom it trusts.
struct TransferSettings {
    // Extra trust anchors in one PEM file, for tests with their own
    // certificate authority; the system's store otherwise.
    std::optional<std::filesystem::path> caFile;
    // Until the connection stands.
    long connectTimeoutSeconds = 30;
    // A transfer that moves no byte for this long is abandoned.
    long idleTimeoutSeconds = 30;
    // The whole transfer of one resource, redirects included.
    long resourceTimeoutSeconds = 600;
    // Redirects followed by hand, each target checked against the host rule.
    int maxRedirects = 5;
    // The program that makes the requests; httpsHelperProgram() when none.
    std::optional<std::filesystem::path> helper;
};

struct DownloadRequest {
    URL url;
    std::filesystem::path cacheDir;
    std::filesystem::path dest;
    std::optional<std::string> sha256;
    std::int64_t maxBytes = 0;
    // The host rule every redirect target must pass.
    Branding branding;
    TransferSettings settings;
};

// Downloads `request.url` and moves the checked file to `request.dest`
// (mode 0644); returns `dest`. Raises MediaError for a refused redirect
// target, an HTTP status outside 200 to 299 ("HTTP 404 for <url>"), a body
// over the limit (announced or received) and a digest that differs;
// TransportError for failures of the transfer itself and of the helper;
// ProcessRunnerError when the helper cannot be started; std::system_error for
// files that cannot be created, read or moved. Whatever happens, the temporary
// files are gone afterwards.
asio::awaitable<std::filesystem::path> downloadToCache(DownloadRequest request);

}  // namespace tallowick
