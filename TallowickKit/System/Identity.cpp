#include "TallowickKit/System/Identity.hpp"

#include "TallowickKit/System/UniqueFd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tallowick {

const std::string& Identity::xpcCodeSigningRequirement()
{
    // A function-local static is built exactly once, even when several
    // threads ask for it first at the same time.
    static const std::string requirement =
        std::string("anchor apple generic and certificate leaf[subject.OU] = \"")
            .append(teamID)
            .append("\"");
    return requirement;
}

bool Identity::isDevMode()
{
    const char* value = std::getenv("TALLOWICK_DEV");
    return value != nullptr && std::string_view(value) == "1";
}

std::string Identity::machServiceName()
{
    std::string name(daemonLabel);
    if (isDevMode()) {
        name += ".dev";
    }
    return name;
}

namespace {

std::filesystem::path homeOfEffectiveUser()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    // A user without a database entry (a bare uid in a container) still has
    // the home its environment names.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    return "/";
}

[[noreturn]] void throwCannotCreate(const std::filesystem::path& path, int error)
{
    throw std::filesystem::filesystem_error("cannot create directory", path,
                                            std::error_code(error, std::generic_category()));
}

// Creates `name` inside the directory `parentFd` (or the working directory)
// and opens it without following a link, so that a link planted in its place
// is refused instead of leading the mode change elsewhere.
UniqueFd makeDirectory(int parentFd, const std::filesystem::path& name,
                       const std::filesystem::path& shownPath, mode_t mode)
{
    if (::mkdirat(parentFd, name.c_str(), mode) != 0 && errno != EEXIST) {
        throwCannotCreate(shownPath, errno);
    }
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throwCannotCreate(shownPath, errno);
    }
    return fd;
}

}  // namespace

Paths Paths::production()
{
    return Paths{"/Library/Application Support/Tallowick", "/Library/Managed Preferences", std::nullopt};
}

Paths Paths::development(const std::filesystem::path& home)
{
    std::filesystem::path root = home / "Library" / "Application Support" / "Tallowick-Dev";
    return Paths{root, root / "ManagedPreferences", std::nullopt};
}

Paths Paths::current()
{
    return Identity::isDevMode() ? development(homeOfEffectiveUser()) : production();
}

void Paths::createDirectories() const
{
    const uid_t realUser = ::getuid();
    auto setMode = [&](const UniqueFd& fd, mode_t mode) {
        if (realUser == 0 || Identity::isDevMode()) {
            // A failure to set the mode is deliberately not fatal.
            (void)::fchmod(fd.get(), mode);
        }
    };

    if (std::filesystem::path parent = root.parent_path(); !parent.empty() && parent != root) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            throw std::filesystem::filesystem_error("cannot create directory", parent, ec);
        }
    }
    UniqueFd rootFd = makeDirectory(AT_FDCWD, root, root, 0755);
    setMode(rootFd, 0755);

    struct Entry {
        const char* name;
        mode_t mode;
    };
    static constexpr Entry entries[] = {{"State", 0700}, {"Media", 0755}, {"Logs", 0755}, {"tmp", 0700}};
    for (const Entry& entry : entries) {
        UniqueFd fd = makeDirectory(rootFd.get(), entry.name, root / entry.name, entry.mode);
        setMode(fd, entry.mode);
    }
}

}  // namespace tallowick
