/*
 * Tests where the daemon socket lives and how its directory is checked. In production
 * socketLocation picks a fixed system directory. In development it uses the runtime directory only
 * when that path is absolute, and otherwise /tmp/tallowick-<uid>; the last field is true only in
 * that fallback. ensureSocketDirectory creates or checks the directory and throws
 * SocketLocationError with the reason, which refusal turns into text.
 */
#include "TallowickKit/IPC/SocketLocation.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

using testing::TempDirectory;

TEST(SocketLocation, PathsFollowTheModeAndTheEnvironment) {
    struct Case {
        const char* what;
        bool developmentMode;
        const char* runtimeDir;
        SocketLocation expected;
    };
    const Case cases[] = {
        {"production ignores the runtime directory", false, "/run/user/1000",
         {"/run/tallowick", "/run/tallowick/com.copperfen.Tallowick.daemon.sock", false}},
        {"development uses the runtime directory", true, "/run/user/1000",
         {"/run/user/1000", "/run/user/1000/com.copperfen.Tallowick.daemon.sock", false}},
        {"development without a runtime directory", true, nullptr,
         {"/tmp/tallowick-1000", "/tmp/tallowick-1000/com.copperfen.Tallowick.daemon.sock", true}},
        {"a relative runtime directory is not used", true, "run",
         {"/tmp/tallowick-1000", "/tmp/tallowick-1000/com.copperfen.Tallowick.daemon.sock", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(socketLocation("com.copperfen.Tallowick.daemon", c.developmentMode, c.runtimeDir, 1000), c.expected);
    }
}

// Returns "" when the directory is accepted and the error's text when it is refused; other
// exception types pass through.
std::string refusal(const std::filesystem::path& directory, uid_t owner, mode_t mode, bool exact) {
    try {
        ensureSocketDirectory(directory, owner, mode, exact);
    } catch (const SocketLocationError& error) {
        return error.what();
    }
    return "";
}

TEST(SocketLocation, APrivateDirectoryIsCreatedWithOwnerOnlyAccess) {
    TempDirectory dir;
    const auto directory = dir.path() / "tallowick-1000";
    EXPECT_EQ(refusal(directory, ::geteuid(), 0700, true), "");
    struct stat info {};
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(SocketLocation, PlantedOrLooseDirectoriesAreRefused) {
    TempDirectory dir;
    // Each mkdir is followed by chmod, since the creation mask may narrow the mode that mkdir is
    // given.
    const auto loose = dir.path() / "loose";
    ::mkdir(loose.c_str(), 0755);
    ::chmod(loose.c_str(), 0755);
    EXPECT_EQ(refusal(loose, ::geteuid(), 0700, true), "Unsafe socket directory: " + loose.string() + " (mode 0755)");

    const auto writable = dir.path() / "writable";
    ::mkdir(writable.c_str(), 0700);
    ::chmod(writable.c_str(), 0777);
    // Even with exact false, where the mode need not equal 0755, a directory writable by everyone
    // is refused.
    EXPECT_EQ(refusal(writable, ::geteuid(), 0755, false),
              "Unsafe socket directory: " + writable.string() + " (mode 0777)");

    const auto target = dir.path() / "target";
    ::mkdir(target.c_str(), 0700);
    const auto link = dir.path() / "link";
    // The link points at a directory of the right mode, yet it is refused as not a directory, so
    // the check looks at the link itself.
    std::filesystem::create_directory_symlink(target, link);
    EXPECT_EQ(refusal(link, ::geteuid(), 0700, true), "Unsafe socket directory: " + link.string() + " (not a directory)");

    // Only root can give the directory to another user.
    if (::geteuid() == 0) {
        const auto foreign = dir.path() / "foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(refusal(foreign, 0, 0700, true),
                  "Unsafe socket directory: " + foreign.string() + " (owned by user 65534)");
    }
}

} // namespace
} // namespace tallowick
