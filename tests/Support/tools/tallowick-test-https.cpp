// tallowick-test-https: a stand-in for the HTTPS helper (tallowick-https)
// that misbehaves on purpose, for the tests of what the helper's caller
// keeps. It speaks the helper's exchange (System/HttpsExchange.hpp) and
// never touches the network; the request's URL path chooses what it does:
//
//   /straggler/<marker>/<name>
//       writes the body "checked body of <name>" into descriptor 4 and
//       answers 200, leaving behind a process that has called setsid() and
//       is named <marker>. That process waits until the file it holds is
//       renamed or deleted (the caller took it), overwrites its start with
//       "tampered" and ends (or ends after a minute regardless).
//   /lingerer/<marker>/<name>
//       the same, but the process left behind stays for a minute after.
//   /flood/<name>
//       writes into descriptor 4 up to ten times the request's max-bytes,
//       ignoring SIGXFSZ. Answers "failure stopped after N bytes: <reason>"
//       when a write fails, else 200.

#include "TallowickKit/System/HttpsExchange.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tallowick;

namespace {

constexpr int requestDescriptor = 3;
constexpr int bodyDescriptor = 4;

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int answer(const HttpsAnswer& answer)
{
    return writeAll(1, writeHttpsAnswer(answer)) ? 0 : 1;
}

int answerStatus(std::int64_t status)
{
    HttpsAnswer ok;
    ok.status = status;
    return answer(ok);
}

int answerFailure(std::string text)
{
    HttpsAnswer failed;
    failed.failure = std::move(text);
    return answer(failed);
}

std::string pathOfBody()
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(bodyDescriptor)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

[[noreturn]] void straggle(const std::string& marker, int ready, bool linger)
{
    ::setsid();
    ::prctl(PR_SET_NAME, marker.c_str(), 0, 0, 0);
    const std::string taken = pathOfBody();
    // Nothing but the body file: a straggler holding the answer's pipe would
    // only delay its reader.
    for (int fd : {0, 1, 2, requestDescriptor})
        ::close(fd);
    writeAll(ready, "r");
    ::close(ready);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (pathOfBody() == taken && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string_view tampered = "tampered";
    [[maybe_unused]] const ssize_t ignored = ::pwrite(bodyDescriptor, tampered.data(), tampered.size(), 0);
    if (linger)
        std::this_thread::sleep_for(std::chrono::minutes(1));
    ::_exit(0);
}

int leaveStraggler(const std::string& marker, const std::string& name, bool linger)
{
    if (!writeAll(bodyDescriptor, "checked body of " + name))
        return answerFailure(std::string("cannot write the body: ") + std::strerror(errno));
    int ready[2];
    if (::pipe(ready) != 0)
        return answerFailure("cannot make a pipe");
    const pid_t child = ::fork();
    if (child < 0)
        return answerFailure("cannot start the straggler");
    if (child == 0) {
        ::close(ready[0]);
        straggle(marker, ready[1], linger);
    }
    ::close(ready[1]);
    // Answered only once the straggler runs, so that a success means it did.
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1)
        return answerFailure("the straggler did not start");
    return answerStatus(200);
}

int flood(std::int64_t maxBytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    const std::string chunk(65536, 'f');
    const std::int64_t goal = std::max<std::int64_t>(maxBytes, 1) * 10;
    std::int64_t written = 0;
    while (written < goal) {
        const ssize_t n = ::write(bodyDescriptor, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return answerFailure("stopped after " + std::to_string(written) + " bytes: " + std::strerror(errno));
        written += n;
    }
    return answerStatus(200);
}

// The path's segments after the host: "https://h/a/b" gives {"a", "b"}.
std::vector<std::string> segments(const std::string& url)
{
    std::vector<std::string> parts;
    const std::size_t host = url.find("://");
    std::size_t at = url.find('/', host == std::string::npos ? 0 : host + 3);
    while (at != std::string::npos) {
        const std::size_t next = url.find('/', at + 1);
        parts.push_back(url.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return parts;
}

}  // namespace

int main()
{
    const std::optional<HttpsRequest> request = readHttpsRequest(readAll(requestDescriptor));
    if (!request)
        return answerFailure("no readable request");
    const std::vector<std::string> path = segments(request->url);
    if (path.size() == 3 && (path[0] == "straggler" || path[0] == "lingerer"))
        return leaveStraggler(path[1], path[2], path[0] == "lingerer");
    if (path.size() == 2 && path[0] == "flood")
        return flood(request->maxBytes);
    return answerFailure("unknown behaviour: " + request->url);
}
