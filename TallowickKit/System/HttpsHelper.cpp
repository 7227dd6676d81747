#include "TallowickKit/System/HttpsHelper.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/System/InstalledLayout.hpp"
#include "TallowickKit/System/OnceFlag.hpp"
#include "TallowickKit/System/ProcessRunner.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallowick {
namespace {

constexpr std::string_view programName = "tallowick-https";

// The helper keeps the request's time limit itself; a helper that hangs
// regardless (in a name lookup, say) is told to end this much later, which
// it does at once, so a request never takes much longer than its limit.
// Either way the answer is the same time-out.
constexpr double graceSeconds = 1;

// What libcurl reads of the environment to choose a proxy; nothing else of
// this process's environment reaches the helper.
std::map<std::string, std::string> helperEnvironment()
{
    static constexpr const char* proxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                     "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::string> environment;
    for (const char* name : proxyVariables)
        if (const char* value = std::getenv(name))
            environment.emplace(name, value);
    return environment;
}

// The request as an anonymous file at offset 0, for the helper to read as
// its descriptor 3 (a pipe could hold only 64 KiB before the helper runs).
UniqueFd requestFile(const std::string& text)
{
    UniqueFd file(::memfd_create("tallowick-https-request", MFD_CLOEXEC));
    std::size_t written = 0;
    while (file && written < text.size()) {
        const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            file.reset();
        else
            written += static_cast<std::size_t>(n);
    }
    if (!file || ::lseek(file.get(), 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot hand the request to the HTTPS helper");
    return file;
}

// A user's entry as /etc/passwd holds it. Read there, not through the name
// service: systemd-sysusers writes system users there, and looking up a user
// that is missing must neither load the name service's modules into the
// daemon for good nor wait on a directory server on the engine's thread.
std::optional<ProcessConfinement::User> localUser(std::string_view name)
{
    std::FILE* file = std::fopen("/etc/passwd", "re");
    if (file == nullptr)
        return std::nullopt;
    std::optional<ProcessConfinement::User> user;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (name == found->pw_name) {
            user = ProcessConfinement::User{found->pw_uid, found->pw_gid};
            break;
        }
    }
    std::fclose(file);
    return user;
}

struct HelperUser {
    ProcessConfinement::User user;
    bool own = false;  // the helper's own user, not nobody
};

// The user a helper started by root runs as: its own, else nobody, which
// other services share (said once per process).
HelperUser helperUser()
{
    if (std::optional<ProcessConfinement::User> own = httpsHelperOwnUser())
        return HelperUser{*own, true};
    static OnceFlag told;
    if (told.claim())
        logNotice(LogCategory::daemon, "The user " + std::string(httpsHelperUser) +
                                           " does not exist; the HTTPS helper runs as nobody");
    return HelperUser{localUser("nobody").value_or(ProcessConfinement::User{65534, 65534}), false};
}

// What the helper may do: write no file past the body's limit (a HEAD
// request none at all), hold a few descriptors, leave no core file and, as
// the user of its own, start a few processes or threads (libcurl resolves
// names on a thread). The kernel counts that limit over every process of the
// user, system-wide, so it is set only for the helper's own user: under
// nobody, or the caller's own user, the services and sessions that share it
// would use up the helper's share. The PID namespace ends whatever the
// helper starts in any case.
ProcessConfinement helperConfinement(const HttpsRequest& request)
{
    constexpr rlim_t descriptors = 64;
    constexpr rlim_t processes = 64;
    rlim_t fileSize = 0;
    if (request.kind == HttpsRequest::Kind::download && request.maxBytes >= 0)
        fileSize = static_cast<rlim_t>(request.maxBytes) + 1;
    ProcessConfinement confinement;
    confinement.limits = {{RLIMIT_FSIZE, fileSize}, {RLIMIT_NOFILE, descriptors}, {RLIMIT_CORE, 0}};
    if (::geteuid() == 0) {
        const HelperUser runAs = helperUser();
        confinement.user = runAs.user;
        if (runAs.own)
            confinement.limits.push_back({RLIMIT_NPROC, processes});
    }
    return confinement;
}

// The CA file a request names, opened with the caller's rights.
UniqueFd openCaFile(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file)
        throw TransportError("Cannot read the certificate file " + path + ": " + std::strerror(errno));
    return file;
}

// The first line of what the helper wrote to standard error (the dynamic
// loader's complaint about a missing library, say), shortened.
std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, std::min(text.find('\n'), std::size_t(300)));
    return line;
}

}  // namespace

std::optional<ProcessConfinement::User> httpsHelperOwnUser()
{
    return localUser(httpsHelperUser);
}

std::filesystem::path httpsHelperProgram()
{
    return InstalledLayout::helperProgram(programName);
}

asio::awaitable<HttpsAnswer> askHttpsHelper(HttpsRequest request, int bodyFile,
                                            std::optional<std::filesystem::path> program)
{
    const UniqueFd requestText = requestFile(writeHttpsRequest(request));
    std::vector<int> passed{requestText.get()};
    if (bodyFile >= 0)
        passed.push_back(bodyFile);
    UniqueFd trust;
    if (request.caFile) {
        trust = openCaFile(*request.caFile);
        passed.push_back(trust.get());
    }
    const std::string executable = (program ? *program : httpsHelperProgram()).string();
    const double limit = static_cast<double>(std::max<std::int64_t>(request.timeoutMilliseconds, 0)) / 1000 +
                         graceSeconds;

    // Made apart from the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto running = ProcessRunner::run(executable, {}, helperEnvironment(), limit, {}, std::move(passed),
                                      helperConfinement(request));
    const ProcessOutput output = co_await std::move(running);
    // A complete answer counts whatever the status: a sanitizer's report at
    // exit, say, comes after it.
    if (std::optional<HttpsAnswer> answer = readHttpsAnswer(output.stdout))
        co_return std::move(*answer);
    if (output.timedOut)
        throw TransportError("Operation timed out");
    const std::string status = " (status " + std::to_string(output.status) + ")";
    if (!output.stdout.empty())
        throw TransportError("The HTTPS helper gave an answer that cannot be read" + status);
    std::string text = "The HTTPS helper ended without an answer" + status;
    if (!output.stderr.empty())
        text += ": " + firstLine(output.stderr);
    throw TransportError(text);
}

}  // namespace tallowick
