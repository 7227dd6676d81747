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

const std::string_view Identity::version = TALLOWICK_FULL_VERSION;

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
    return Paths{"/var/lib/tallowick", "/etc/tallowick/managed", std::nullopt, "/var/cache/tallowick",
                 "/var/log/tallowick"};
}

Paths Paths::development(const std::filesystem::path& home)
{
    // Only an absolute path counts, as the XDG rules say; anything else
    // leaves the default in the home directory.
    auto xdg = [&](const char* variable, const std::filesystem::path& fallback) {
        const char* value = std::getenv(variable);
        return value != nullptr && value[0] == '/' ? std::filesystem::path(value) : home / fallback;
    };
    const std::filesystem::path root = xdg("XDG_STATE_HOME", ".local/state") / "tallowick-dev";
    return Paths{root, xdg("XDG_CONFIG_HOME", ".config") / "tallowick-dev" / "managed", std::nullopt,
                 xdg("XDG_CACHE_HOME", ".cache") / "tallowick-dev", root / "Logs"};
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
    auto makeParents = [](const std::filesystem::path& path) {
        if (std::filesystem::path parent = path.parent_path(); !parent.empty() && parent != path) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) {
                throw std::filesystem::filesystem_error("cannot create directory", parent, ec);
            }
        }
    };
    // A folder inside the root is made from the root's descriptor; one
    // elsewhere (the cache and the log of an installation) from its parents.
    auto makeFolder = [&](const UniqueFd& rootFd, const std::filesystem::path& path, mode_t mode) {
        const std::filesystem::path inside = path.lexically_relative(root);
        const bool isInside = !inside.empty() && *inside.begin() != ".." && inside.is_relative();
        if (isInside) {
            setMode(makeDirectory(rootFd.get(), inside, path, mode), mode);
            return;
        }
        makeParents(path);
        setMode(makeDirectory(AT_FDCWD, path, path, mode), mode);
    };

    makeParents(root);
    UniqueFd rootFd = makeDirectory(AT_FDCWD, root, root, 0755);
    setMode(rootFd, 0755);

    makeFolder(rootFd, state(), 0700);
    makeFolder(rootFd, media(), 0755);
    makeFolder(rootFd, logs(), 0755);
    makeFolder(rootFd, tmp(), 0700);
}

}  // namespace tallowick
