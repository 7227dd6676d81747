/*
 * Reads a whole file into a string, but only when the opened descriptor is a regular file within
 * the limit. The size is checked once from fstat and again while reading, because the file can
 * change between the two. Descriptor owns the descriptor, so every early return closes it.
 */
#include "TallowickUI/Media/LocalFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

// Owns one descriptor and closes it on destruction; a negative value, as a failed open returns, is
// never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace

std::optional<std::string> LocalFile::read(const std::string& path, std::size_t maxBytes) {
    if (path.empty())
        return std::nullopt;
    // O_NONBLOCK keeps opening a FIFO without a writer from blocking; the
    // type check below then refuses it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<unsigned long long>(info.st_size) > maxBytes)
        return std::nullopt;

    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // With maxBytes 100 and a 100-byte file, the buffer fills, grows to 101 and the next read
    // returns 0, giving 100 bytes; a byte added meanwhile fills slot 101 and ends in none.
    while (true) {
        if (done == content.size()) {
            // The file may have grown since fstat; never read past the limit.
            if (content.size() >= maxBytes + 1)
                return std::nullopt;
            content.resize(std::min(maxBytes + 1, content.size() + 65536));
        }
        const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > maxBytes)
        return std::nullopt;
    content.resize(done);
    return content;
}

} // namespace tallowick
