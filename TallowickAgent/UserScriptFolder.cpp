#include "TallowickAgent/UserScriptFolder.hpp"

#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw UserScriptError(what + ": ", std::strerror(error));
}

// The folder must be a real directory of this user that nobody else may
// enter; one the user made too open is closed again.
void requirePrivate(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        fail(folder.string(), errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail(folder.string(), errno);
    if (info.st_uid != ::getuid())
        throw UserScriptError(folder.string() + ": ", "owned by another user");
    if ((info.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        fail(folder.string(), errno);
}

} // namespace

std::filesystem::path UserScriptFolder::ensure(const std::optional<std::filesystem::path>& runtimeDirectory) {
    std::optional<std::filesystem::path> base = runtimeDirectory;
    if (!base) {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
            base = runtime;
    }
    if (base) {
        const std::filesystem::path folder = *base / "tallowick";
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            fail(folder.string(), errno);
        requirePrivate(folder);
        return folder;
    }
    // No runtime folder: one private folder for the life of the process.
    static const std::filesystem::path fallback = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tallowick-scripts-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::filesystem::path();
        return std::filesystem::path(pattern);
    }();
    if (fallback.empty())
        throw UserScriptError("Cannot make a private folder: ", std::strerror(errno));
    requirePrivate(fallback);
    return fallback;
}

std::filesystem::path UserScriptFolder::write(const std::filesystem::path& folder, const std::string& content) {
    const std::filesystem::path file = folder / ("tallowick-" + randomUUID());
    // Created here or not at all: an existing name or a planted link fails.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd)
        fail(file.string(), errno);
    // The umask may have taken bits away; the owner needs all three.
    if (::fchmod(fd.get(), 0700) != 0) {
        const int error = errno;
        ::unlink(file.c_str());
        fail(file.string(), error);
    }
    std::string text = content.rfind("#!", 0) == 0 ? content : "#!/bin/sh\n" + content;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd.get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            ::unlink(file.c_str());
            fail(file.string(), error);
        }
        done += static_cast<std::size_t>(count);
    }
    return file;
}

} // namespace tallowick
