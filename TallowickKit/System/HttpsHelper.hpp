#pragma once

// Runs one HTTPS request in the helper program tallowick-https, through the
// process runner, and reads its answer (System/HttpsExchange.hpp). The
// calling process never loads libcurl or a TLS library: the daemon would
// keep their megabytes for the rest of its life after a single download.
//
//     HttpsRequest request{HttpsRequest::Kind::head, "https://example.org/"};
//     request.timeoutMilliseconds = 5000;
//     HttpsAnswer answer = co_await askHttpsHelper(request);
//
// The helper starts with an empty environment (but the proxy variables
// libcurl honours) and no descriptors but its pipes, the request, the body
// file and a CA file the request names. It is confined
// (System/ProcessConfinement.hpp): started by root it runs as the user
// tallowick-https with at most 64 processes of that user (nobody where that
// user is missing, said once, without that limit: other services share
// nobody), and it ends with everything it started; it never writes a file
// past the body's limit, holds at most 64 descriptors and dumps no core.
// The helper keeps the request's time limit itself; one still running 1 s
// after it gets the terminate signal, which it handles by ending at once
// (the process runner's kill signal would follow 5 s later).

#include "TallowickKit/System/HttpsExchange.hpp"
#include "TallowickKit/System/ProcessConfinement.hpp"
#include "TallowickKit/System/TransportError.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tallowick {

// The helper's own user (tallowick-https) as /etc/passwd holds it, where
// systemd-sysusers writes it; none when it is missing. Read there and not
// through the name service, as the daemon looks it up.
std::optional<ProcessConfinement::User> httpsHelperOwnUser();

// The helper of this installation: beside the running program, else in
// libexec/tallowick next to the running program's folder (the installed
// layout, which a build tree mirrors), else the one under the compiled
// install prefix.
std::filesystem::path httpsHelperProgram();

// Makes the request with `program` (httpsHelperProgram() when none); a
// download writes its body into `bodyFile`, a file the caller owns and
// should not trust: the helper, or what it left running, may write into it
// until the run has ended. Returns the helper's answer, failures of the
// request itself included. Raises
// TransportError when the helper ends without a readable answer (killed, or
// more time taken than the request allows) or the CA file cannot be opened,
// ProcessRunnerError when it cannot be started, std::invalid_argument for a
// request that cannot be written (a line break in the URL).
asio::awaitable<HttpsAnswer> askHttpsHelper(HttpsRequest request, int bodyFile = -1,
                                            std::optional<std::filesystem::path> program = std::nullopt);

}  // namespace tallowick
