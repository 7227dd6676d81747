// `tallowick doctor` as the real program: the installation checks under
// the install prefix (a prepared folder bound over it in a private mount
// namespace) and in the user database, the daemon's own checks from a
// stand-in, and the status file.

#include "Cli/StandInDaemon.hpp"
#include "Support/HelperUserDatabase.hpp"
#include "TallowickKit/System/InstalledLayout.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tallowick::test {
namespace {

// Neither `runIsolated` call below replaces `/var/lib`, so the check of this file sees the host
// machine's own file.
const std::string productionStatusFile = "/var/lib/tallowick/status.plist";

// `dir_` is the fixture's temporary folder. `runIsolated` and `runWithHome` run the tool in a
// private mount namespace, or yield nothing when none can be made.
class DoctorCommand : public StandInDaemon {
protected:
    // The mount that puts a user database with the HTTPS helper's user as
    // `helperId`, or without it, in place of /etc/passwd.
    Mount helperUser(std::optional<unsigned> helperId) {
        // The user database is written into the fixture's folder. The Mount pairs that file, as
        // its source, with `/etc/passwd` as the target it is bound over.
        const std::filesystem::path passwd = dir_.path() / "passwd";
        std::ofstream(passwd) << userDatabaseWithHelper(helperId);
        return {passwd.string(), "/etc/passwd"};
    }
};

TEST_F(DoctorCommand, an_empty_machine_fails_every_check_and_ends_with_1) {
    const InstalledLayout layout = InstalledLayout::current();
    // A mount needs an existing target, so a machine without the install prefix cannot run this
    // test.
    if (!std::filesystem::is_directory(layout.prefix))
        GTEST_SKIP() << "the install prefix must exist to be replaced";
    // A fresh /run: no production daemon socket, whatever runs on this machine.
    std::optional<ChildResult> r = runIsolated(
        {{"tmpfs", layout.prefix}, {"tmpfs", "/run"}, helperUser(std::nullopt)}, {"doctor"}, {},
        /*devMode=*/false);
    if (!r)
        GTEST_SKIP() << "needs a private mount namespace";
    // The status line's mark follows the host, as explained at `productionStatusFile`: ✓ when that
    // file exists, ✗ otherwise.
    const std::string statusMark = std::filesystem::exists(productionStatusFile) ? "\u2713" : "\u2717";
    // Every failed check is printed on stdout as a ✗ line and ends the tool with 1, while stderr
    // stays empty. The lines come in a fixed order: app, the three units, helper user, daemon,
    // status file.
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, "\u2717 App installed: " + layout.app().string() + "\n" +
                          "\u2717 launchd plist: service unit " + layout.daemonUnit().string() + "\n" +
                          "\u2717 launchd plist: service unit " + layout.agentUnit().string() + "\n" +
                          "\u2717 launchd plist: service unit " + layout.loginWindowUnit().string() + "\n" +
                          "\u2717 HTTPS helper user: tallowick-https does not exist, so the helper runs as nobody: "
                          "run systemd-sysusers " + layout.httpsHelperUserFile().string() + "\n" +
                          "\u2717 Daemon reachable: Tallowick daemon unreachable: No such file or directory\n" +
                          statusMark + " Status file: " + productionStatusFile + "\n");
}

TEST_F(DoctorCommand, installed_files_pass_their_checks) {
    const InstalledLayout layout = InstalledLayout::current();
    if (!std::filesystem::is_directory(layout.prefix))
        GTEST_SKIP() << "the install prefix must exist to be replaced";
    // The checks pass on these files' existence alone, since each holds only "x\n". The folder is
    // then bound over the real prefix.
    const InstalledLayout prepared{dir_.path() / "prefix"};
    for (const std::filesystem::path& file :
         {prepared.app(), prepared.daemonUnit(), prepared.agentUnit(), prepared.loginWindowUnit()}) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "x\n";
    }
    // A helper user with uid 990 yields "tallowick-https (uid 990)". A fresh `/run` keeps the
    // daemon unreachable.
    std::optional<ChildResult> r = runIsolated(
        {{prepared.prefix.string(), layout.prefix}, {"tmpfs", "/run"}, helperUser(990u)}, {"doctor"},
        {}, false);
    if (!r)
        GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(r->status, 1);  // still no daemon
    // `rfind(text, 0) == 0` tests only that the output starts with `text`. The reason after
    // "Daemon reachable: " and the status line that follows are left unchecked.
    EXPECT_EQ(r->out.rfind("\u2713 App installed: " + layout.app().string() + "\n" +
                               "\u2713 launchd plist: service unit " + layout.daemonUnit().string() + "\n" +
                               "\u2713 launchd plist: service unit " + layout.agentUnit().string() + "\n" +
                               "\u2713 launchd plist: service unit " + layout.loginWindowUnit().string() + "\n" +
                               "\u2713 HTTPS helper user: tallowick-https (uid 990)\n" +
                               "\u2717 Daemon reachable: ",
                           0),
              0u)
        << r->out;
}

TEST_F(DoctorCommand, in_development_mode_only_the_daemons_checks_and_the_status_file_count) {
    const std::filesystem::path home = dir_.path() / "home";
    const std::filesystem::path statusFile = home / ".local/state/tallowick-dev/status.plist";
    std::filesystem::create_directories(statusFile.parent_path());
    std::ofstream(statusFile) << "<plist/>\n";
    const std::vector<DoctorCheck> passing = {{"Config loaded", true, "2 sources"}, {"Agents", true, "1 connected"}};

    serve(DaemonResponse::Doctor{passing});
    std::optional<ChildResult> r = runWithHome(home, {"doctor"});
    if (!r)
        GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, "\u2713 Config loaded: 2 sources\n\u2713 Agents: 1 connected\n\u2713 Status file: " +
                          statusFile.string() + "\n");
    // This confirms that the tool asked the daemon for its checks with a Doctor request.
    EXPECT_EQ(received(), std::optional<DaemonRequest>(DaemonRequest::Doctor{}));

    // One failing check of the daemon fails the whole.
    serve(DaemonResponse::Doctor{{passing[0], {"Agents", false, "none connected"}}});
    // Here "Config loaded" still passes, but "Agents" fails, so the exit status becomes 1.
    r = runWithHome(home, {"doctor"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_NE(r->out.find("\u2717 Agents: none connected\n"), std::string::npos) << r->out;

    // Another reply adds nothing; a missing status file fails its check.
    serve(DaemonResponse::Pong{1, "0.1.4"});
    std::filesystem::remove(statusFile);
    r = runWithHome(home, {"doctor"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    // A Pong is not a Doctor reply, so no daemon line is printed at all. The missing status file
    // alone gives ✗ and status 1.
    EXPECT_EQ(r->out, "\u2717 Status file: " + statusFile.string() + "\n");
}

TEST_F(DoctorCommand, an_unreachable_daemon_is_a_failed_check_not_a_failure) {
    // With this home and no reply served, the daemon check is only a ✗ line on stdout: status 1,
    // stderr empty. The status file under this home is missing too.
    std::optional<ChildResult> r = runWithHome(dir_.path(), {"doctor"});
    if (!r)
        GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out.rfind("\u2717 Daemon reachable: Tallowick daemon unreachable: ", 0), 0u) << r->out;
    EXPECT_NE(r->out.find("\n\u2717 Status file: "), std::string::npos) << r->out;
}

} // namespace
} // namespace tallowick::test
