/*
 * Tests the live probe on fixture machine trees, on temporary directories and on the running
 * machine. Fixture tests build the probe with a script runner that always answers 0, an optional
 * SSID provider, a manual clock, and machine roots placed under a fixture tree, so OS, power,
 * battery, uptime and network answers come from fixture files. Other tests pass null runner and
 * provider and each check one behaviour, such as script status handling, buffer decoding, file
 * checks, app versions or the sixty-second profile cache. The final tests spawn real processes,
 * read the root volume and fake logind seats inside private mounts.
 */
#include "TallowickKit/Workflow/LiveSystemProbe.hpp"

#include "TallowickKit/Workflow/SessionInfo.hpp"

#include "Platform/MachineTestSupport.hpp"
#include "Workflow/AwaitableTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>

#include <cstdio>

namespace tallowick {
namespace {

using testing::machineFixture;
using testing::runAwaitable;
using testing::TempTree;

// The returned pointer refers to a static string that each call overwrites, so it is valid only
// until the next call. The plist holds nothing but the PayloadIdentifier.
const char* profileXml(const std::string& identifier) {
    static std::string text;
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>PayloadIdentifier</key><string>" + identifier + "</string></dict></plist>";
    return text.c_str();
}

// The runner ignores the script id and always yields the captured status.
LiveSystemProbe::ScriptRunner scriptAnswering(std::optional<std::int32_t> status) {
    return [status](std::string) -> asio::awaitable<std::optional<std::int32_t>> { co_return status; };
}

class LiveSystemProbeOnFixture : public ::testing::Test {
protected:
    LiveSystemProbe probeFor(const std::string& fixture, LiveSystemProbe::SsidProvider ssid = {}) {
        // Every probe made here shares the fixture's clock and answers every script with status 0.
        return LiveSystemProbe(scriptAnswering(0), std::move(ssid), clock, MachineRoots::under(machineFixture(fixture)));
    }
    ManualClock clock;
};

TEST_F(LiveSystemProbeOnFixture, LaptopOnBattery) {
    LiveSystemProbe laptop = probeFor("laptop");
    EXPECT_EQ(laptop.osVersion(), "12.11.0");
    EXPECT_FALSE(laptop.onACPower());
    EXPECT_EQ(laptop.batteryPercent(), 50.0);
}

TEST_F(LiveSystemProbeOnFixture, DesktopOnAC) {
    LiveSystemProbe desktop = probeFor("desktop");
    EXPECT_EQ(desktop.osVersion(), "24.4.0");
    EXPECT_TRUE(desktop.onACPower());
    EXPECT_EQ(desktop.batteryPercent(), std::nullopt);
}

TEST_F(LiveSystemProbeOnFixture, UptimeInFractionalDays) {
    LiveSystemProbe laptop = probeFor("laptop");
    const double bootTime = 1062191376;  // btime of the fixture
    // Boot time plus 0.4 seconds is about 4.6e-6 days, inside the 1e-5 tolerance. Plus 2.5 × 86400
    // seconds gives exactly 2.5 days.
    clock.set(Date::fromUnixTime(bootTime + 0.4));
    EXPECT_NEAR(laptop.uptimeDays(), 0.0, 1e-5);
    clock.set(Date::fromUnixTime(bootTime + 2.5 * 86400));
    EXPECT_DOUBLE_EQ(laptop.uptimeDays(), 2.5);
    // When no boot time can be read, uptime is 0 rather than an error.
    EXPECT_EQ(probeFor("desktop").uptimeDays(), 0.0);  // no boot time readable
}

TEST_F(LiveSystemProbeOnFixture, NetworkUsesTheReportedSsid) {
    NetworkRule office;
    office.ssid = "Office";
    office.dnsSearchDomain = "lab.example.org";
    LiveSystemProbe known = probeFor("laptop", [] { return std::optional<std::string>("Office"); });
    LiveSystemProbe unknown = probeFor("laptop", [] { return std::optional<std::string>(); });
    // The office rule needs both the SSID and the lab.example.org search domain. The laptop
    // fixture supplies the domain, so the provider's SSID decides the result.
    EXPECT_TRUE(runAwaitable(known.networkMatches(NetworkMatch{{office}, true})));
    EXPECT_FALSE(runAwaitable(unknown.networkMatches(NetworkMatch{{office}, true})));
}

TEST(LiveSystemProbe, ScriptStatusPassesThroughUnchanged) {
    // Every status, including -1 and no status, comes back exactly as the runner gave it, and the
    // script id reaches the runner unchanged.
    for (std::optional<std::int32_t> status : {std::optional<std::int32_t>(0), std::optional<std::int32_t>(3),
                                               std::optional<std::int32_t>(-1), std::optional<std::int32_t>()}) {
        std::string seenID;
        LiveSystemProbe probe(
            [&seenID, status](std::string id) -> asio::awaitable<std::optional<std::int32_t>> {
                seenID = id;
                co_return status;
            },
            {});
        EXPECT_EQ(runAwaitable(probe.runScript("check-disk")), status);
        EXPECT_EQ(seenID, "check-disk");
    }
    // With no runner at all, a script has no status.
    EXPECT_EQ(runAwaitable(LiveSystemProbe(nullptr, nullptr).runScript("x")), std::nullopt);
}

TEST(LiveSystemProbe, ATimedOutScriptHasNoStatus) {
    // A script that traps SIGTERM can still exit with 0 after its limit.
    EXPECT_EQ(LiveSystemProbe::conditionScriptStatus(0, true), std::nullopt);
    EXPECT_EQ(LiveSystemProbe::conditionScriptStatus(0, false), 0);
    EXPECT_EQ(LiveSystemProbe::conditionScriptStatus(3, false), 3);
    ProcessOutput trapped;
    trapped.status = 0;
    trapped.timedOut = true;
    EXPECT_EQ(LiveSystemProbe::conditionScriptStatus(trapped), std::nullopt);
}

TEST(LiveSystemProbe, FromCBuffer) {
    const unsigned char name[] = {'s', 'l', 'e', 'e', 'p', 0, 'x', 'x'};
    // Reading stops at the first NUL byte, so the bytes after it are dropped.
    EXPECT_EQ(LiveSystemProbe::fromCBuffer(name), "sleep");
    const unsigned char bad[] = {'a', 0xC3};
    // A trailing byte that starts an unfinished UTF-8 sequence becomes the U+FFFD replacement
    // character instead of failing.
    EXPECT_EQ(LiveSystemProbe::fromCBuffer(bad), "a\xEF\xBF\xBD");
}

// Existence follows symlinks. A directory and a linked file exist; a dangling link, a missing path
// and an empty path do not.
TEST(LiveSystemProbe, FilesExistThroughSymlinks) {
    TempTree tree;
    const std::string file = tree.write("file", "x");
    tree.symlink(file, "link");
    tree.symlink(tree.path("missing"), "dangling");
    LiveSystemProbe probe(nullptr, nullptr);
    EXPECT_TRUE(probe.fileExists(file));
    EXPECT_TRUE(probe.fileExists(tree.root()));
    EXPECT_TRUE(probe.fileExists(tree.path("link")));
    EXPECT_FALSE(probe.fileExists(tree.path("dangling")));
    EXPECT_FALSE(probe.fileExists(tree.path("missing")));
    EXPECT_FALSE(probe.fileExists(""));
}

TEST(LiveSystemProbe, InstalledApplicationsByDesktopId) {
    TempTree tree;
    tree.write("usr/share/applications/org.example.Tool.desktop", "[Desktop Entry]\nName=Tool\n");
    tree.write("usr/share/metainfo/org.example.Tool.metainfo.xml", "<releases><release version=\"2.1\"/></releases>");
    // The app is found by desktop id under the machine roots, and its version is read from the
    // matching metainfo release.
    LiveSystemProbe probe(nullptr, nullptr, SystemClock::shared(), MachineRoots::under(tree.root()));
    EXPECT_EQ(probe.installedAppVersion("org.example.Tool", std::nullopt), "2.1");
    // With neither bundle id nor path there is nothing to look up, so there is no version.
    EXPECT_EQ(probe.installedAppVersion(std::nullopt, std::nullopt), std::nullopt);
}

// The listing taken at time 1000 is reused until 60 seconds have passed. At +59 the new profile is
// still unseen; at +60 it is read. Identifiers must match in full.
TEST(LiveSystemProbe, ProfileListingIsKeptForSixtySeconds) {
    TempTree tree;
    ManualClock clock(Date{1000});
    MachineRoots roots = MachineRoots::under(tree.root());
    LiveSystemProbe probe(nullptr, nullptr, clock, roots);
    auto installed = [&](const std::string& id) { return runAwaitable(probe.profileInstalled(id)); };

    // The folder is missing at first: nothing is installed, and that answer
    // is kept too.
    EXPECT_FALSE(installed("com.example.wifi"));
    tree.write("etc/tallowick/profiles/wifi.mobileconfig", profileXml("com.example.wifi"));
    clock.advance(59);
    EXPECT_FALSE(installed("com.example.wifi"));
    clock.advance(1);
    EXPECT_TRUE(installed("com.example.wifi"));
    EXPECT_FALSE(installed("com.example"));  // identifiers match exactly
    EXPECT_FALSE(installed("com.example.wifi.extra"));

    // A capture date in the future counts as fresh.
    std::filesystem::remove(tree.path("etc/tallowick/profiles/wifi.mobileconfig"));
    // Moving the clock an hour back puts the capture date in the future, so the stale listing is
    // kept and the removed profile still counts as installed.
    clock.advance(-3600);
    EXPECT_TRUE(installed("com.example.wifi"));
}

TEST(LiveSystemProbe, ThisMachine) {
    LiveSystemProbe probe(nullptr, nullptr);

    TempTree tree;
    // A private copy of sleep under an unusual name keeps other processes from matching before the
    // spawn.
    const std::string program = tree.path("tlwk-live-zz");
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_FALSE(probe.processRunning("tlwk-live-zz"));
    pid_t pid = -1;
    char arg0[] = "tlwk-live-zz", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    // After the spawn, the probe matches the process by its bare name and by its full path. The
    // child is then killed and reaped so it does not outlive the test.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp), 0);
    EXPECT_TRUE(probe.processRunning("tlwk-live-zz"));
    EXPECT_TRUE(probe.processRunning(program));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // df counts the same blocks; the volume may change a little meanwhile.
    FILE* df = ::popen("df -B1 --output=avail / | tail -n 1", "r");
    ASSERT_NE(df, nullptr);
    double available = 0;
    ASSERT_EQ(std::fscanf(df, "%lf", &available), 1);
    ::pclose(df);
    // df reports bytes and the probe decimal gigabytes, so dividing by 1e9 makes them comparable.
    EXPECT_NEAR(probe.diskFreeGB(), available / 1e9, 0.5);

    EXPECT_GT(probe.uptimeDays(), 0.0);
    // The probe's OS version must agree with the session info's.
    EXPECT_EQ(probe.osVersion(), SessionInfo::osVersion());
}

TEST(LiveSystemProbe, ConsoleUserName) {
    // The same probe is asked twice, once per faked seat, so the console user is read on each call
    // rather than at construction. The first seat gives root and the greeter seat gives none. With
    // no private mounts available the test is skipped.
    auto seen = testing::runInPrivateMounts([] {
        if (!testing::fakeLogindSeat("c7", 0, "user")) return std::string("setup failed");
        LiveSystemProbe probe(nullptr, nullptr);
        std::string out = probe.consoleUser().value_or("none");
        if (!testing::fakeLogindSeat("c1", 0, "greeter")) return std::string("setup failed");
        return out + "," + probe.consoleUser().value_or("none");
    });
    if (!seen) GTEST_SKIP() << "mount namespaces need root";
    EXPECT_EQ(*seen, "root,none");
}

} // namespace
} // namespace tallowick
