/*
 * Checks listProcesses and processRunning, which scan a proc root and match a wanted name against
 * each process's comm name and executable path. One test spawns a real child under a name no other
 * process has and looks in the live /proc; another builds a fake proc tree to cover cut names,
 * deleted executables, kernel threads and folders that are not process ids.
 */
#include "TallowickKit/Platform/ProcessTable.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>

namespace tallowick {
namespace {

using testing::TempTree;

// A child running a copy of sleep under a name no other process has.
class Sleeper {
public:
    // argv[0] is "sleeper" and the environment is empty; the comm name the kernel keeps comes from
    // the executable's file name, not argv[0].
    explicit Sleeper(const std::string& program) {
        char arg0[] = "sleeper";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        char* envp[] = {nullptr};
        // posix_spawn reports failure through its return value, so pid_ is reset to -1; the
        // destructor then does nothing, and the test's ASSERT_GT stops.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
    }
    ~Sleeper() {
        // The child is killed and reaped, so the copied program is no longer running when the tree
        // is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(ProcessTable, ARunningChildIsFoundByNameAndPath) {
    TempTree tree;
    const std::string program = tree.path("tlwk-probe-zz");  // 13 bytes: the kernel keeps it whole
    std::filesystem::copy_file("/bin/sleep", program);
    // Gives the owner read, write and execute permission so the copy can be spawned.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Checked before the spawn, so a later match can only come from the child.
    EXPECT_FALSE(processRunning("/proc", "tlwk-probe-zz"));

    Sleeper sleeper(program);
    ASSERT_GT(sleeper.pid(), 0);
    struct Case {
        const char* what;
        std::string name;
        bool running;
    };
    // Matching is whole-name and case-sensitive, either on the comm name or on the full executable
    // path; a prefix or a folder path does not match.
    const Case cases[] = {
        {"short name", "tlwk-probe-zz", true},
        {"full executable path", program, true},
        {"other case", "TLWK-PROBE-ZZ", false},
        {"a prefix of the name", "tlwk-probe", false},
        {"path of a folder", tree.root(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(processRunning("/proc", c.name), c.running);
    }
}

TEST(ProcessTable, LongNamesMatchByPathComponentOnly) {
    // The kernel cuts the name to 15 bytes, so only the executable's last
    // path component can match a longer name.
    TempTree tree;
    tree.write("proc/42/comm", "a-very-long-pro\n");
    // The link target keeps the " (deleted)" suffix that the kernel adds; listProcesses strips it,
    // as the path expected below shows.
    tree.symlink("/opt/tools/a-very-long-program-name (deleted)", "proc/42/exe");
    tree.write("proc/7/comm", "kthreadd\n");  // kernel threads have no executable
    // "self" and "0x10" are not decimal process ids, so they are skipped and only 7 and 42 are
    // listed.
    tree.write("proc/self/comm", "ignored\n");
    tree.write("proc/0x10/comm", "ignored\n");

    auto processes = listProcesses(tree.path("proc"));
    ASSERT_EQ(processes.size(), 2u);
    // Process 7 comes before 42, so entries are ordered by number, not by folder name.
    EXPECT_EQ(processes[0].pid, 7);
    EXPECT_EQ(processes[0].path, std::nullopt);
    EXPECT_EQ(processes[1].name, "a-very-long-pro");
    EXPECT_EQ(processes[1].path, "/opt/tools/a-very-long-program-name");

    // The comm name is cut, yet both the full name and the full path match through the exe link.
    EXPECT_TRUE(processRunning(tree.path("proc"), "a-very-long-program-name"));
    EXPECT_TRUE(processRunning(tree.path("proc"), "/opt/tools/a-very-long-program-name"));
    EXPECT_TRUE(processRunning(tree.path("proc"), "kthreadd"));
    EXPECT_FALSE(processRunning(tree.path("proc"), "ignored"));
    EXPECT_FALSE(processRunning("/nonexistent", "init"));
}

} // namespace
} // namespace tallowick
