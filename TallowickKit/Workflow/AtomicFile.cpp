#include "TallowickKit/Workflow/AtomicFile.hpp"

#include "TallowickKit/Model/Error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

[[noreturn]] void fail(const std::filesystem::path& target, int error)
{
    throw Error("Cannot write " + target.string() + ": ", std::strerror(error));
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The rename is only durable once the directory entry is on disk too; a
// failure here loses nothing that is not lost anyway.
void syncDirectory(const std::filesystem::path& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode, FileSync sync)
{
    std::filesystem::path directory = target.parent_path();
    if (directory.empty())
        directory = ".";
    // A leading dot keeps the temporary file out of listings that look for
    // the target's name pattern.
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        fail(target, errno);

    // mkostemp creates the file 0600; the final mode is set before any byte
    // is written, so the name never holds a more open file than asked for.
    ::fchmod(fd, mode);
    int error = 0;
    if (!writeAll(fd, bytes) || (sync == FileSync::toDisk && ::fsync(fd) != 0))
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(pattern.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(pattern.c_str());
        fail(target, error);
    }
    if (sync == FileSync::toDisk)
        syncDirectory(directory);
}

}  // namespace tallowick
