#pragma once

// What a program and its HTTPS helper (tallowick-https) say to each other.
// The helper makes one HTTPS request in a process of its own, so that the
// daemon never loads libcurl and its TLS libraries (megabytes it would keep
// for the rest of its life after one download).
//
// The request travels as text on the helper's descriptor 3, never on its
// command line, where every local user could read a password in a URL. A
// download writes the body into descriptor 4, a file the caller made. A
// request that names a CA file comes with that file open on the next
// descriptor (5 for a download, 4 for a HEAD request): the helper runs as a
// user of its own from its start, and may not be able to open it. The
// answer comes back on standard output:
//
//     kind download                 status 302
//     url https://media.example/a   location /b.png
//     timeout-ms 600000             redirect https://media.example/b.png
//     max-bytes 10000000            end
//     end
//
// One "key value" per line, each key once, "end" last. What the helper
// checks and decides is in tallowick_https/main.cpp; what its caller
// decides (redirects, status, size, digest) stays with the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// The system user the helper runs as when root starts it (declared in
// packaging/tallowick-https.conf for systemd-sysusers); "nobody" where it is
// missing.
inline constexpr std::string_view httpsHelperUser = "tallowick-https";

struct HttpsRequest {
    enum class Kind {
        // GET into descriptor 4; redirects are reported, not followed.
        download,
        // HEAD, following up to 5 redirects to https addresses; only the
        // final status counts.
        head,
    };

    Kind kind = Kind::download;
    std::string url;
    // Extra trust anchors (tests); the system's store otherwise. The caller
    // opens the file; the helper reads the open file (see above).
    std::optional<std::string> caFile;
    // The whole request, connection included.
    std::int64_t timeoutMilliseconds = 0;
    // Downloads only: until the connection stands; without a byte moving.
    std::int64_t connectTimeoutSeconds = 30;
    std::int64_t idleTimeoutSeconds = 30;
    // Downloads only: the most bytes the body may have (negative: none).
    std::int64_t maxBytes = 0;

    bool operator==(const HttpsRequest&) const = default;
};

struct HttpsAnswer {
    // The request failed below HTTP (no connection, TLS, time-out): the
    // HTTP client's own text. Nothing else is set.
    std::optional<std::string> failure;
    // Writing the body failed with this errno. Nothing else is set.
    int writeError = 0;
    // The last response's status code.
    std::int64_t status = 0;
    // The body is over the limit (announced or received); what arrived of
    // it is in the file.
    bool tooLarge = false;
    // The response's Location as sent, and resolved against the URL (none
    // when it cannot be).
    std::optional<std::string> location;
    std::optional<std::string> redirect;

    bool operator==(const HttpsAnswer&) const = default;
};

// The text forms. A request value holding a line break or NUL cannot be
// written (std::invalid_argument); in answers they become blanks. Reading
// gives none for anything but a complete, well-formed text.
std::string writeHttpsRequest(const HttpsRequest& request);
std::optional<HttpsRequest> readHttpsRequest(std::string_view text);
std::string writeHttpsAnswer(const HttpsAnswer& answer);
std::optional<HttpsAnswer> readHttpsAnswer(std::string_view text);

}  // namespace tallowick
