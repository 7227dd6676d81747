#pragma once

// Who is at the other end of a local socket. The kernel records the peer's
// process and user at connect() (for the connecting side: at listen()), so
// identity never comes from what a peer says about itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const PeerCredentials&) const = default;
};

// SO_PEERCRED of a connected local socket; none when the kernel gives none.
std::optional<PeerCredentials> peerCredentials(int socketDescriptor);

// The programs a production daemon talks to. A peer passes only when its
// executable is one of these and the file is root-owned and writable by
// nobody else. This is defence in depth: privilege still rests on the uid.
class TrustedPrograms {
public:
    explicit TrustedPrograms(std::vector<std::filesystem::path> programs,
                             std::filesystem::path procRoot = "/proc");

    // The programs installed under `prefix` ("/usr/local" by default builds).
    static std::vector<std::filesystem::path> installedUnder(const std::filesystem::path& prefix);

    // Empty when the peer passes, else why it was refused (for the log).
    std::optional<std::string> refusal(pid_t pid) const;

private:
    std::vector<std::filesystem::path> programs_;
    std::filesystem::path procRoot_;
};

} // namespace tallowick
