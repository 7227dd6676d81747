/*
 * Tests TrustedPrograms, which judges a process by pid through a given proc root. It reads the
 * pid's exe link and refuses, with a message, any process whose executable is not on its list or
 * whose file is writable by group or others. FakeProc builds that root under a temporary directory
 * with one process, 42. Each case repoints its link before asking.
 */
#include "TallowickKit/IPC/PeerCredentials.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

using testing::TempDirectory;

// A fake /proc with one process whose exe link points at `target`.
class FakeProc {
public:
    // The process directory exists from the start, so setExe only has to place the link.
    explicit FakeProc(const std::filesystem::path& root) : root_(root / "proc") {
        std::filesystem::create_directories(root_ / "42");
    }
    void setExe(const std::string& target) {
        // create_symlink fails on an existing name, so the old link goes first; on the first call
        // there is none, and remove just returns false.
        std::filesystem::remove(root_ / "42" / "exe");
        std::filesystem::create_symlink(target, root_ / "42" / "exe");
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

TEST(TrustedPrograms, OnlyListedRootOwnedProtectedProgramsPass) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "program files must be root-owned";
    }
    TempDirectory dir;
    FakeProc proc(dir.path());
    const std::filesystem::path program = dir.path() / "TallowickAgent";
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    TrustedPrograms trusted({program}, proc.root());

    struct Case {
        const char* what;
        std::string exe;
        mode_t mode;
        bool passes;
    };
    const Case cases[] = {
        {"the installed program", program.string(), 0755, true},
        // A program updated on disk while running still counts as itself.
        {"the program replaced while running", program.string() + " (deleted)", 0755, true},
        {"another program", "/usr/bin/env", 0755, false},
        {"the program made writable by others", program.string(), 0757, false},
        {"the program made writable by its group", program.string(), 0775, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc.setExe(c.exe);
        ::chmod(program.c_str(), c.mode);
        // An empty refusal means the process passes; on a mismatch the refusal text is printed
        // beside the failure.
        EXPECT_EQ(!trusted.refusal(42).has_value(), c.passes) << trusted.refusal(42).value_or("");
    }
}

// With no pid 7 under the fake root, reading the link fails and the refusal carries the system's
// error text.
TEST(TrustedPrograms, AProcessWhoseExecutableCannotBeReadIsRefused) {
    TempDirectory dir;
    FakeProc proc(dir.path());
    TrustedPrograms trusted({"/usr/local/bin/tallowick"}, proc.root());
    auto refusal = trusted.refusal(7);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "cannot read the executable of pid 7: No such file or directory");
}

TEST(TrustedPrograms, TheInstalledProgramsLiveUnderThePrefix) {
    auto programs = TrustedPrograms::installedUnder("/usr/local");
    EXPECT_NE(std::find(programs.begin(), programs.end(), "/usr/local/bin/tallowick"), programs.end());
    EXPECT_NE(std::find(programs.begin(), programs.end(), "/usr/local/libexec/tallowick/TallowickAgent"),
              programs.end());
}

} // namespace
} // namespace tallowick
