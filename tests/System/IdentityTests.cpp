/*
 * Tests the product's fixed identity strings, the choice of development mode from TALLOWICK_DEV,
 * and the folder layout that Paths describes and creates. EnvironmentGuard and DevModeGuard change
 * the environment only for one scope, so each case sees exactly the variables it sets. TempDir
 * provides a scratch tree for the creation tests, and modeOf reads back permission bits. Most
 * creation tests set a umask of 077, so any mode other than 0700 shows that createDirectories set
 * the mode itself rather than keeping what creation gave.
 */
#include "TallowickKit/System/Identity.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace tallowick {
namespace {

namespace fs = std::filesystem;

// Sets (or removes, for nullptr) one environment variable for one scope.
class EnvironmentGuard {
public:
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // getenv returns may not survive a later change to the environment.
    EnvironmentGuard(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back the recorded value, or removes the variable if it was unset when the guard was
    // made.
    ~EnvironmentGuard()
    {
        if (previous_) {
            setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    // Copying is refused so that only one object restores the variable when the scope ends.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    std::string name_;
    // nullopt means the variable was unset, which is kept apart from a variable that was set to
    // the empty string.
    std::optional<std::string> previous_;
};

// Sets (or removes, for nullptr) TALLOWICK_DEV for one scope.
class DevModeGuard : public EnvironmentGuard {
public:
    explicit DevModeGuard(const char* value) : EnvironmentGuard("TALLOWICK_DEV", value) {}
};

// mkdtemp fills in the XXXXXX of the template in place, so the string holds the unique folder's
// name afterwards; the destructor removes the whole tree.
class TempDir {
public:
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "paths-XXXXXX").string();
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path = templ;
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// lstat reports a symbolic link's own mode, not its target's. The 07777 mask drops the file-type
// bits, so a directory whose st_mode is 040755 gives 0755.
mode_t modeOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Identity, ConstantsAreTheProductsOwn)
{
    EXPECT_EQ(Identity::preferencesDomain, "com.copperfen.Tallowick");
    EXPECT_EQ(Identity::logSubsystem, "com.copperfen.Tallowick");
    EXPECT_EQ(Identity::bundlePrefix, "com.copperfen.Tallowick");
    EXPECT_EQ(Identity::appBundleID, "com.copperfen.Tallowick");
    EXPECT_EQ(Identity::agentBundleID, "com.copperfen.Tallowick.agent");
    EXPECT_EQ(Identity::daemonLabel, "com.copperfen.Tallowick.daemon");
    EXPECT_EQ(Identity::agentLabel, "com.copperfen.Tallowick.agent");
    EXPECT_EQ(Identity::loginWindowLabel, "com.copperfen.Tallowick.loginwindow");
    // A snapshot names the release it leads to before the '~': the build's
    // own release (user agent) must not drift from it.
    const std::string_view release = Identity::version.substr(0, Identity::version.find('~'));
    // With no '~' in the version, find returns npos and substr keeps the whole string; with one,
    // only the part before it is compared.
    EXPECT_EQ(release, TALLOWICK_VERSION);
    // The build's release itself may carry neither a '~' nor a '+'.
    EXPECT_EQ(std::string_view(TALLOWICK_VERSION).find_first_of("~+"), std::string_view::npos);
    EXPECT_EQ(Identity::teamID.size(), 10u);
}

TEST(Identity, TheSigningRequirementQuotesTheTeam)
{
    EXPECT_EQ(Identity::xpcCodeSigningRequirement(),
              "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(Identity::teamID) + "\"");
    // Both calls must return the same object, so the requirement is built once and handed out by
    // reference.
    EXPECT_EQ(&Identity::xpcCodeSigningRequirement(), &Identity::xpcCodeSigningRequirement());
}

// Only the exact string "1" counts. Blanks around it, a leading zero, other words, the empty
// string and an unset variable all select production mode. Each case checks that all three
// consequences agree: the mode flag, the service name with its ".dev" suffix, and the
// managed-preferences folder.
TEST(Identity, OnlyExactlyOneSelectsDevelopmentMode)
{
    struct Case {
        const char* value;
        bool dev;
    };
    const Case cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"true", false},
                          {"yes", false}, {" 1", false}, {"1 ", false}, {"01", false}};
    for (const Case& c : cases) {
        // Quoting the value keeps the empty-string case apart from the unset one in failure
        // messages.
        SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : std::string("unset"));
        // The guard lives inside the loop body, so the variable is restored before the next case
        // sets it.
        DevModeGuard dev(c.value);
        EXPECT_EQ(Identity::isDevMode(), c.dev);
        EXPECT_EQ(Identity::machServiceName(),
                  c.dev ? "com.copperfen.Tallowick.daemon.dev" : "com.copperfen.Tallowick.daemon");
        // Paths::current() is called once per case and must reflect that case's variable.
        EXPECT_EQ(Paths::current().managedPreferences == fs::path("/etc/tallowick/managed"), !c.dev);
    }
}

// In production the cache and the log folders lie outside the data root, while the status plist
// sits directly in it.
TEST(Paths, ProductionLayout)
{
    DevModeGuard dev(nullptr);
    const Paths paths = Paths::current();
    EXPECT_EQ(paths, Paths::production());
    EXPECT_EQ(paths.root, fs::path("/var/lib/tallowick"));
    EXPECT_EQ(paths.managedPreferences, fs::path("/etc/tallowick/managed"));
    EXPECT_EQ(paths.userManagedPreferences, std::nullopt);
    EXPECT_EQ(paths.state(), fs::path("/var/lib/tallowick/State"));
    EXPECT_EQ(paths.media(), fs::path("/var/cache/tallowick"));
    EXPECT_EQ(paths.logs(), fs::path("/var/log/tallowick"));
    EXPECT_EQ(paths.tmp(), fs::path("/var/lib/tallowick/tmp"));
    EXPECT_EQ(paths.statusPlist(), fs::path("/var/lib/tallowick/status.plist"));
    EXPECT_EQ(paths.logFile(), fs::path("/var/log/tallowick/tallowick.log"));
    EXPECT_EQ(paths.logFile().parent_path(), paths.logs());
    EXPECT_EQ(paths.statusPlist().parent_path(), paths.root);
}

// The home folder comes from the password database for the effective user, not from HOME. Each XDG
// variable is used only when it holds an absolute path; otherwise the default under the home
// folder applies. Each layout appends tallowick-dev, and the config one adds managed on top. Logs
// live in a Logs folder under the root.
TEST(Paths, DevelopmentLayoutFollowsTheUsersXdgFolders)
{
    DevModeGuard dev("1");
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const fs::path home = entry->pw_dir;
    struct Case {
        const char* what;
        const char* state;
        const char* config;
        const char* cache;
        fs::path root;
        fs::path managed;
        fs::path media;
    };
    const Case cases[] = {
        {"unset: the defaults in the home", nullptr, nullptr, nullptr, home / ".local/state/tallowick-dev",
         home / ".config/tallowick-dev/managed", home / ".cache/tallowick-dev"},
        {"absolute folders", "/x/state", "/x/config", "/x/cache", "/x/state/tallowick-dev",
         "/x/config/tallowick-dev/managed", "/x/cache/tallowick-dev"},
        {"empty or relative: ignored", "", "rel/config", "cache", home / ".local/state/tallowick-dev",
         home / ".config/tallowick-dev/managed", home / ".cache/tallowick-dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The three guards are destroyed in reverse order at the end of each case, restoring all
        // three variables.
        EnvironmentGuard state("XDG_STATE_HOME", c.state);
        EnvironmentGuard config("XDG_CONFIG_HOME", c.config);
        EnvironmentGuard cache("XDG_CACHE_HOME", c.cache);
        const Paths paths = Paths::current();
        EXPECT_EQ(paths, Paths::development(home));
        EXPECT_EQ(paths.root, c.root);
        EXPECT_EQ(paths.managedPreferences, c.managed);
        EXPECT_EQ(paths.userManagedPreferences, std::nullopt);
        EXPECT_EQ(paths.media(), c.media);
        EXPECT_EQ(paths.statusPlist(), c.root / "status.plist");
        EXPECT_EQ(paths.logFile(), c.root / "Logs/tallowick.log");
    }
}

// The cache and the log of an installation lie outside the data root, each
// with parents of its own to make.
TEST(Paths, MediaAndLogFoldersElsewhereAreMadeWithTheirModes)
{
    DevModeGuard dev("1");
    TempDir temp;
    // The fields are, in order, the root, the managed preferences, no user-managed preferences,
    // the media folder and the logs folder.
    const Paths paths{temp.path / "lib" / "tallowick", temp.path / "etc", std::nullopt,
                      temp.path / "cache" / "tallowick", temp.path / "log" / "tallowick"};
    // A umask of 077 alone would give new folders 0700, so an expected 0755 proves the mode was
    // set explicitly.
    const mode_t oldMask = ::umask(077);
    paths.createDirectories();
    ::umask(oldMask);
    EXPECT_EQ(modeOf(paths.root), 0755u);
    EXPECT_EQ(modeOf(paths.state()), 0700u);
    EXPECT_EQ(modeOf(temp.path / "cache" / "tallowick"), 0755u);
    EXPECT_EQ(modeOf(temp.path / "log" / "tallowick"), 0755u);
    EXPECT_EQ(modeOf(paths.tmp()), 0700u);
    // Giving media and logs their own places means no Media or Logs folder is made under the root.
    EXPECT_FALSE(fs::exists(paths.root / "Media"));
    EXPECT_FALSE(fs::exists(paths.root / "Logs"));

    // Once the logs folder is replaced by a link to another folder, a second call must throw
    // rather than follow the link.
    fs::remove(paths.logs());
    fs::create_directory_symlink(temp.path / "etc", paths.logs());
    EXPECT_THROW(paths.createDirectories(), fs::filesystem_error);
}

TEST(Paths, CreatesTheFiveFoldersWithTheirModesAlsoWhenTheyExist)
{
    DevModeGuard dev("1");
    TempDir temp;
    // With only three fields, media and logs default to folders under the root.
    const Paths paths{temp.path / "deep" / "Tallowick-Dev", temp.path / "mp", std::nullopt};
    fs::create_directories(paths.media());
    // A media folder that already exists with mode 0777 must still come out as 0755.
    fs::permissions(paths.media(), fs::perms::all);
    const mode_t oldMask = ::umask(077);
    paths.createDirectories();
    ::umask(oldMask);
    EXPECT_EQ(modeOf(paths.root), 0755u);
    EXPECT_EQ(modeOf(paths.state()), 0700u);
    EXPECT_EQ(modeOf(paths.media()), 0755u);
    EXPECT_EQ(modeOf(paths.logs()), 0755u);
    EXPECT_EQ(modeOf(paths.tmp()), 0700u);
    // Running again over a finished tree must succeed.
    EXPECT_NO_THROW(paths.createDirectories());
}

TEST(Paths, AsRootOutsideDevelopmentModeTheModesAreSetToo)
{
    // The check runs only as user 0; a folder made beforehand with 0777 must still end at 0700.
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs user 0";
    }
    DevModeGuard dev(nullptr);
    TempDir temp;
    const Paths paths{temp.path / "Tallowick", temp.path / "mp", std::nullopt};
    fs::create_directories(paths.state());
    fs::permissions(paths.state(), fs::perms::all);
    paths.createDirectories();
    EXPECT_EQ(modeOf(paths.root), 0755u);
    EXPECT_EQ(modeOf(paths.state()), 0700u);
    EXPECT_EQ(modeOf(paths.tmp()), 0700u);
}

// An ordinary user outside development mode gets what creation gives and
// keeps the modes of folders that already exist.
TEST(Paths, AnOrdinaryUserLeavesExistingModesAlone)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs user 0 to become another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody";
    }
    DevModeGuard dev(nullptr);
    TempDir temp;
    const Paths paths{temp.path / "Tallowick", temp.path / "mp", std::nullopt};
    fs::create_directories(paths.media());
    fs::permissions(paths.media(), fs::perms::all);
    // The scratch folder, the root and media are handed to nobody, so that the child, once it
    // becomes that user, can create State and tmp there.
    ASSERT_EQ(::chown(temp.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(paths.root.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(paths.media().c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    // The child drops supplementary groups and sets the group IDs before the user IDs, because
    // after setresuid it could no longer change its group. Exit code 2 means the switch failed and
    // 3 means createDirectories threw. _exit keeps the child from running the test program's exit
    // handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        ::umask(022);
        try {
            paths.createDirectories();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The pre-existing media folder keeps its 0777, while State and tmp are still created.
    EXPECT_EQ(modeOf(paths.media()), 0777u);
    EXPECT_TRUE(fs::is_directory(paths.state()));
    EXPECT_TRUE(fs::is_directory(paths.tmp()));
}

TEST(Paths, StopsAtTheFirstFolderThatCannotBeCreated)
{
    DevModeGuard dev("1");
    TempDir temp;
    const Paths paths{temp.path / "Tallowick", temp.path / "mp", std::nullopt};
    fs::create_directories(paths.root);
    // A plain file named State makes creation of that folder fail with not_a_directory.
    std::ofstream(paths.state()) << "a file where State belongs";
    try {
        paths.createDirectories();
        FAIL() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
        // The error names the folder that failed.
        EXPECT_EQ(e.path1(), paths.state());
    }
    EXPECT_TRUE(fs::is_directory(paths.root));
    // None of media, logs or tmp exists afterwards, so State is attempted before all three and the
    // call stops at the first failure.
    EXPECT_FALSE(fs::exists(paths.media()));
    EXPECT_FALSE(fs::exists(paths.logs()));
    EXPECT_FALSE(fs::exists(paths.tmp()));
}

// Someone who can write the root could plant a link named "State" that points
// at a folder of theirs choosing; the mode change must not follow it.
TEST(Paths, APlantedLinkIsRefusedAndItsTargetUntouched)
{
    DevModeGuard dev("1");
    TempDir temp;
    const Paths paths{temp.path / "Tallowick", temp.path / "mp", std::nullopt};
    fs::create_directories(paths.root);
    fs::create_directories(temp.path / "elsewhere");
    fs::permissions(temp.path / "elsewhere", fs::perms::all);
    fs::create_directory_symlink(temp.path / "elsewhere", paths.state());
    EXPECT_THROW(paths.createDirectories(), fs::filesystem_error);
    // The link's target keeps its 0777, and nothing after State is made.
    EXPECT_EQ(modeOf(temp.path / "elsewhere"), 0777u);
    EXPECT_FALSE(fs::exists(paths.media()));

    // A root that is itself a link is refused too, and no State folder appears in the folder it
    // points to.
    fs::remove(paths.state());
    fs::create_directories(temp.path / "other-root");
    fs::create_directory_symlink(temp.path / "other-root", temp.path / "linked-root");
    const Paths linked{temp.path / "linked-root", temp.path / "mp", std::nullopt};
    EXPECT_THROW(linked.createDirectories(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(temp.path / "other-root" / "State"));
}

}  // namespace
}  // namespace tallowick
