/*
 * Turns a logind session id or display into a lock file name, then takes an exclusive flock on
 * that file and records the holder's pid in it, so a process that has to wait can name whoever
 * holds the lock. fileName prefers the session id over the display. wait first tries the lock
 * without blocking; only if that would block does it report the recorded holder and then block.
 */
#include "TallowickAgent/SessionLock.hpp"

#include <cerrno>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tallowick {

namespace {

// A session id or display as one file-name part: letters, digits and a few
// signs stay, anything else (a "/" above all) becomes "_".
std::string namePart(const std::string& text) {
    std::string part;
    for (const char c : text) {
        // Only ASCII letters, digits, '.', '-' and ':' pass, so "c2/x" becomes "c2_x" and no part
        // can add a path separator to the file name.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == ':';
        part += plain ? c : '_';
    }
    return part;
}

pid_t holderOf(int fd) {
    char text[32] = {};
    // At most 31 bytes are read, so the buffer stays NUL-terminated; an empty file, a read error
    // or text that does not start with digits leaves pid at 0, and from_chars stops at the
    // trailing "\n".
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    pid_t pid = 0;
    if (n > 0)
        std::from_chars(text, text + n, pid);
    return pid;
}

} // namespace

std::optional<std::string> SessionLock::fileName(SessionKind kind, const std::optional<std::string>& sessionID,
                                                 const std::optional<std::string>& display) {
    const std::string prefix = kind == SessionKind::loginwindow ? "loginwindow-" : "agent-";
    // An empty id counts as unknown and falls through to the display, and an empty display gives
    // no name at all.
    if (sessionID && !sessionID->empty())
        return prefix + "session-" + namePart(*sessionID) + ".lock";
    if (display && !display->empty())
        return prefix + "display-" + namePart(*display) + ".lock";
    return std::nullopt;
}

UniqueFd SessionLock::wait(const std::filesystem::path& folder, const std::string& name,
                           const std::function<void(pid_t holder)>& waiting) {
    const std::filesystem::path path = folder / name;
    // With O_NOFOLLOW, a symbolic link at the path makes open fail, and the caller gets an empty
    // descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return {};
    // The non-blocking try comes first so that `waiting` is called once, and only when the lock is
    // really taken.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return {};
        waiting(holderOf(fd.get()));
        // The blocking flock is retried after a signal; any other error returns empty, and the
        // descriptor closes as fd goes out of scope.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return {};
        }
    }
    // Who holds it, for the next agent's message.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first keeps no digits of a longer previous pid behind the new one; a failed write
    // leaves the lock held all the same.
    if (::ftruncate(fd.get(), 0) == 0)
        (void)::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return fd;
}

} // namespace tallowick
