/*
 * Gets a connected local peer's pid, uid and gid from the kernel, and judges a peer by its
 * executable. The executable is read from the exe link of the process under the configured proc
 * root. It must match one of the listed programs exactly, and the file at that path must be
 * root-owned and writable by neither group nor others. Each refusal comes back as text for the
 * log, not as an exception.
 */
#include "TallowickKit/IPC/PeerCredentials.hpp"

#include "TallowickKit/System/InstalledLayout.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

std::optional<PeerCredentials> peerCredentials(int socketDescriptor) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // A short length means the kernel did not fill a whole ucred, so no credentials are reported.
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        length != sizeof cred) {
        return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

TrustedPrograms::TrustedPrograms(std::vector<std::filesystem::path> programs,
                                 std::filesystem::path procRoot)
    : programs_(std::move(programs)), procRoot_(std::move(procRoot)) {}

std::vector<std::filesystem::path> TrustedPrograms::installedUnder(const std::filesystem::path& prefix) {
    return InstalledLayout{prefix}.clientPrograms();
}

std::optional<std::string> TrustedPrograms::refusal(pid_t pid) const {
    // For example procRoot_ "/proc" and pid 1234 give "/proc/1234/exe".
    const std::filesystem::path link = procRoot_ / std::to_string(pid) / "exe";
    // readlink returns a byte count and writes no terminating NUL, so the string is sized first
    // and trimmed to n afterwards.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
        // EACCES happens even to root (pid 1 in a container): an unreadable
        // executable is never trusted.
        return "cannot read the executable of pid " + std::to_string(pid) + ": " + std::strerror(errno);
    }
    // A result that fills the whole 4096-byte buffer may be cut short, so it is refused rather
    // than compared.
    if (static_cast<std::size_t>(n) >= target.size()) {
        return "executable path of pid " + std::to_string(pid) + " is too long";
    }
    target.resize(static_cast<std::size_t>(n));
    // A program replaced on disk while running keeps its old inode; the
    // kernel marks that in the link text.
    constexpr std::string_view deleted = " (deleted)";
    // The strict comparison keeps a target that is nothing but the suffix.
    if (target.size() > deleted.size() && target.ends_with(deleted)) {
        target.resize(target.size() - deleted.size());
    }
    const std::filesystem::path exe(target);
    // Paths are compared as written, with no normalisation or link resolution, so only the exact
    // listed spelling passes.
    if (std::find(programs_.begin(), programs_.end(), exe) == programs_.end()) {
        return "program " + target + " is not an installed Tallowick program";
    }
    struct stat info {};
    // stat follows links and inspects the file now at that path, not the image already running.
    if (::stat(exe.c_str(), &info) != 0) {
        return "cannot inspect " + target + ": " + std::strerror(errno);
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "program " + target + " is not root-owned and protected";
    }
    return std::nullopt;
}

} // namespace tallowick
