#include "Support/BuildTrees.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tallowick::test {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies strictly below `folder` (both absolute and normal).
bool below(const fs::path& path, const fs::path& folder)
{
    auto part = path.begin();
    for (const fs::path& step : folder) {
        if (step.empty())
            continue;  // the empty last step of a folder ending in '/'
        if (part == path.end() || *part != step)
            return false;
        ++part;
    }
    return part != path.end() && !part->empty();
}

// The sources and the build, the one dropped that lies in the other (the
// build folder of a development build).
std::vector<fs::path> trees()
{
    std::vector<fs::path> all;
    for (const fs::path& tree : {fs::path(TALLOWICK_SOURCE_DIR), fs::path(TALLOWICK_BINARY_DIR)}) {
        const fs::path normal = tree.lexically_normal();
        bool inside = false;
        for (const fs::path& other : all)
            inside = inside || other == normal || below(normal, other);
        std::erase_if(all, [&](const fs::path& other) { return below(other, normal); });
        if (!inside)
            all.push_back(normal);
    }
    return all;
}

} // namespace

bool coverKeepingTrees(const fs::path& folder)
{
    // Each kept tree is held open, so that it can be mounted back once the
    // tmpfs hides its path.
    struct Kept {
        fs::path tree;
        int fd;
    };
    std::vector<Kept> kept;
    bool ok = true;
    for (const fs::path& tree : trees()) {
        if (!below(tree, folder))
            continue;
        const int fd = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ok = ok && fd >= 0;
        if (fd >= 0)
            kept.push_back({tree, fd});
    }
    ok = ok && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") == 0;
    for (const Kept& each : kept) {
        // The folders down to the tree, open to everyone as the tmpfs is
        // (whatever the umask).
        fs::path made = folder;
        for (const fs::path& step : each.tree.lexically_relative(folder)) {
            made /= step;
            ok = ok && (::mkdir(made.c_str(), 0755) == 0 || errno == EEXIST) && ::chmod(made.c_str(), 0755) == 0;
        }
        const std::string held = "/proc/self/fd/" + std::to_string(each.fd);
        ok = ok && ::mount(held.c_str(), each.tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(each.fd);
    }
    return ok;
}

bool openTreesToEveryone()
{
    if (::geteuid() != 0)
        return true;
    // The topmost folder above each tree that others may not enter.
    std::vector<fs::path> closed;
    for (const fs::path& tree : trees()) {
        fs::path above = tree.root_path();
        for (const fs::path& step : tree.relative_path().parent_path()) {
            above /= step;
            struct stat status {};
            if (::stat(above.c_str(), &status) == 0 && !(status.st_mode & S_IXOTH)) {
                if (std::find(closed.begin(), closed.end(), above) == closed.end())
                    closed.push_back(above);
                break;
            }
        }
    }
    if (closed.empty())
        return true;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const fs::path& folder : closed) {
        bool inside = false;
        for (const fs::path& other : closed)
            inside = inside || below(folder, other);
        if (!inside && !coverKeepingTrees(folder))
            return false;
    }
    // The working folder, often in the build, looked up again through the
    // new mounts, so that the programs started from it inherit one that
    // their users may enter.
    std::error_code ignored;
    const fs::path working = fs::current_path(ignored);
    if (!working.empty())
        fs::current_path(working, ignored);
    return true;
}

} // namespace tallowick::test
