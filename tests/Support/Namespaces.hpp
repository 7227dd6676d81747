#pragma once

// Running a check in private namespaces (root only), so that the files a
// reader looks at (logind's records, the user database, /tmp) can be
// replaced for that check alone; nothing leaves the child process.

#include "Support/BuildTrees.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallowick::testing {

// Runs check in a child process with new namespaces (CLONE_NEWNS, CLONE_NEWNET;
// root only) and returns the text it produced; none when namespaces are
// unavailable, so the caller can skip. Mounts and links made by check vanish
// with the child.
inline std::optional<std::string> runInNamespaces(int flags, const std::function<std::string()>& check) {
    if (::geteuid() != 0) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        std::string out = "\x01unavailable";
        if (::unshare(flags) == 0 &&
            (!(flags & CLONE_NEWNS) || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)) {
            try {
                out = check();
            } catch (const std::exception& error) {
                out = std::string("exception: ") + error.what();
            }
        }
        std::size_t written = 0;
        while (written < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (result == "\x01unavailable") return std::nullopt;
    return result;
}

inline std::optional<std::string> runInPrivateMounts(const std::function<std::string()>& check) {
    return runInNamespaces(CLONE_NEWNS, check);
}

// Inside runInPrivateMounts: a fresh /run holding logind's records of seat0
// and its active session, as sd-login reads them.
inline bool fakeLogindSeat(const std::string& session, unsigned uid, const std::string& sessionClass) {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    std::filesystem::create_directories("/run/systemd/seats");
    std::filesystem::create_directories("/run/systemd/sessions");
    std::filesystem::create_directories("/run/systemd/users");
    if (!session.empty()) {
        std::ofstream("/run/systemd/seats/seat0") << "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=" << session
                                                  << "\nACTIVE_UID=" << uid << "\nSESSIONS=" << session
                                                  << "\nUIDS=" << uid << "\n";
        std::ofstream("/run/systemd/sessions/" + session)
            << "UID=" << uid << "\nUSER=someone\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS="
            << sessionClass << "\nSEAT=seat0\nVTNR=7\n";
    } else {
        std::ofstream("/run/systemd/seats/seat0") << "IS_SEAT0=1\nCAN_MULTI_SESSION=1\n";
    }
    return true;
}

// Inside runInPrivateMounts, after fakeLogindSeat: logind's record of a
// user, with the display session and the seats it is active on (empty:
// none of either).
inline bool fakeLogindUser(unsigned uid, const std::string& display, const std::string& activeSeats) {
    std::ofstream user("/run/systemd/users/" + std::to_string(uid));
    user << "NAME=someone\nSTATE=active\n";
    if (!display.empty())
        user << "DISPLAY=" << display << "\nSESSIONS=" << display << "\nONLINE_SESSIONS=" << display << "\n";
    if (!activeSeats.empty()) user << "SEATS=" << activeSeats << "\nACTIVE_SEATS=" << activeSeats << "\n";
    return static_cast<bool>(user);
}

// Inside runInPrivateMounts: replaces /etc/passwd with the given entries.
inline bool fakeUserDatabase(const std::string& passwdLines) {
    char path[] = "/tmp/tallowick-passwd-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    bool ok = ::write(fd, passwdLines.data(), passwdLines.size()) == static_cast<ssize_t>(passwdLines.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    ok = ok && ::mount(path, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);
    return ok;
}

// Inside runInPrivateMounts: a fresh root-owned 0755 /tmp, so paths below
// it pass the daemon's root-ownership checks (the real /tmp is 1777). A
// clone of the project under /tmp stays where it was: what the check runs
// from the build (a helper, a fake service) is still there.
inline bool privateTmp() {
    return tallowick::test::coverKeepingTrees("/tmp");
}

} // namespace tallowick::testing
