// tallowick-https: one HTTPS request for the daemon or the preview, made in a
// process of its own so that theirs never loads libcurl and the TLS
// libraries. Started through the process runner (System/HttpsHelper.cpp);
// the exchange is described in System/HttpsExchange.hpp: the request on
// descriptor 3, a download's body into descriptor 4, a CA file the request
// names open on the next one, the answer on standard output. Exit status 0
// after a request (whatever its outcome), 2 when there was none to make,
// 143 without an answer when told to terminate.

#include "TallowickKit/System/HttpsExchange.hpp"
#include "tallowick_https/CurlTransfer.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tallowick;

constexpr int requestDescriptor = 3;
constexpr int bodyDescriptor = 4;
// Far more than any address; a longer request is not ours.
constexpr std::size_t requestLimit = 1 << 20;

// Everything a descriptor holds up to `limit` bytes; none when it cannot be
// read or holds more.
std::optional<std::string> readAll(int fd, std::size_t limit)
{
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit)
            return std::nullopt;
    }
}

bool isWritable(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A request needs none of root's rights. The caller starts this program as
// a user of its own; started as root regardless, it becomes that user (or
// nobody where it is missing, 65534 where neither exists). Either way no
// later exec can gain rights. The error text when the rights cannot be given up.
std::optional<std::string> giveUpRights()
{
    if (::geteuid() == 0) {
        uid_t uid = 65534;
        gid_t gid = 65534;
        for (const std::string_view name : {httpsHelperUser, std::string_view("nobody")}) {
            passwd entry{};
            passwd* found = nullptr;
            char buffer[4096];
            if (::getpwnam_r(std::string(name).c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
                uid = found->pw_uid;
                gid = found->pw_gid;
                break;
            }
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return std::string("Cannot give up root's rights: ") + std::strerror(errno);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("Cannot give up root's rights: ") + std::strerror(errno);
    return std::nullopt;
}

int finish(const HttpsAnswer& answer, int status)
{
    const std::string text = writeHttpsAnswer(answer);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;  // nobody is listening any more
        written += static_cast<std::size_t>(n);
    }
    return status;
}

int fail(std::string text)
{
    HttpsAnswer answer;
    answer.failure = std::move(text);
    return finish(answer, 2);
}

// The status after a terminate signal, as a shell reports it.
constexpr int terminatedStatus = 128 + SIGTERM;

// The caller sends the terminate signal when the request's time is up (and
// systemd when it stops the daemon). Started as the first process of a PID
// namespace, this program gets from outside only the signals it handles:
// without a handler the signal would be dropped and the transfer go on until
// the caller's kill seconds later. Ending the process ends the transfer; what
// it wrote into the body file is the caller's to throw away.
extern "C" void endOnTerminate(int)
{
    ::_exit(terminatedStatus);
}

bool handleTerminate()
{
    struct sigaction action {};
    action.sa_handler = endOnTerminate;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

int main()
{
    // A caller that went away must not end this program in the middle of a
    // write; the write's error says enough.
    ::signal(SIGPIPE, SIG_IGN);
    if (!handleTerminate())
        return fail(std::string("Cannot handle the terminate signal: ") + std::strerror(errno));

    std::optional<HttpsRequest> request;
    if (std::optional<std::string> text = readAll(requestDescriptor, requestLimit))
        request = readHttpsRequest(*text);
    if (!request)
        return fail("The HTTPS helper got no readable request");
    if (request->kind == HttpsRequest::Kind::download && !isWritable(bodyDescriptor))
        return fail("The HTTPS helper got no file to download into");

    // The caller opened the CA file: this program may not be allowed to.
    https::Trust trust;
    if (request->caFile) {
        const int descriptor = request->kind == HttpsRequest::Kind::download ? bodyDescriptor + 1 : bodyDescriptor;
        std::optional<std::string> pem = readAll(descriptor, 16 << 20);
        if (!pem)
            return fail("Cannot read the certificate file " + *request->caFile + ": " + std::strerror(errno));
        trust.pem = std::move(*pem);
    }
    if (std::optional<std::string> refused = giveUpRights())
        return fail(*refused);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return fail("Cannot start libcurl");
    const HttpsAnswer answer = request->kind == HttpsRequest::Kind::download
                                   ? https::download(*request, bodyDescriptor, trust)
                                   : https::head(*request, trust);
    curl_global_cleanup();
    return finish(answer, 0);
}
