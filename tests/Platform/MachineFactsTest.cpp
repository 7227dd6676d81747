/*
 * Tests for reading machine facts from etc, proc and sys trees passed in as roots: the OS version,
 * the pretty hostname, the boot ID and boot time, the product serial, and free space. Cases use
 * temporary trees, prepared fixtures, and the live /proc.
 */
#include "TallowickKit/Platform/MachineFacts.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace tallowick {
namespace {

using testing::machineFixture;
using testing::TempTree;

TEST(MachineFacts, OsVersionTakesTheFinerOfDebianVersionAndOsRelease) {
    struct Case {
        const char* what;
        const char* osRelease;     // nullptr: no file
        const char* debianVersion; // nullptr: no file
        const char* expected;
    };
    // debian_version is used only when it is numeric and shares the os-release major. The result
    // always has three numeric components, padded or cut. For example, "24.04" becomes "24.4.0",
    // dropping the leading zero.
    const Case cases[] = {
        {"point release from debian_version", "VERSION_ID=\"12\"\n", "12.11\n", "12.11.0"},
        {"os-release alone is padded", "VERSION_ID=12\n", nullptr, "12.0.0"},
        {"a codename in debian_version is ignored", "VERSION_ID=24.04\n", "trixie/sid\n", "24.4.0"},
        {"debian_version of another major is ignored", "VERSION_ID=\"13\"\n", "12.11\n", "13.0.0"},
        {"debian_version alone counts", nullptr, "11.9\n", "11.9.0"},
        {"three components stay", "VERSION_ID=\"1.2.3\"\n", nullptr, "1.2.3"},
        {"a fourth component is cut", "VERSION_ID=\"1.2.3.4\"\n", nullptr, "1.2.3"},
        {"no version anywhere", "NAME=Debian\n", nullptr, "0.0.0"},
        {"a word is no version", "VERSION_ID=rolling\n", nullptr, "0.0.0"},
        {"nothing readable", nullptr, nullptr, "0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case, so no file leaks from one case into the next.
        TempTree tree;
        tree.makeDirectory("etc");
        if (c.osRelease) tree.write("etc/os-release", c.osRelease);
        if (c.debianVersion) tree.write("etc/debian_version", c.debianVersion);
        EXPECT_EQ(readOsVersion(tree.path("etc")), c.expected);
    }
}

TEST(MachineFacts, LaptopFixtureFacts) {
    const std::string root = machineFixture("laptop");
    EXPECT_EQ(readOsVersion(root + "/etc"), "12.11.0");
    // The fixture's value is shell-quoted, so this checks that quotes and escapes are undone.
    EXPECT_EQ(readPrettyHostname(root + "/etc"), "Sam's \"Work\" Laptop");
    EXPECT_EQ(readBootId(root + "/proc"), "0f5c7c1e-9a3b-4c7e-8d21-5b2a4f6e9c10");
    EXPECT_EQ(readBootTime(root + "/proc"), 1062191376);
    EXPECT_EQ(readProductSerial(root + "/sys"), "PF3XAMPL");
}

// Fallbacks differ by fact: the hostname and boot time give nullopt, while the boot ID and serial
// give empty strings.
TEST(MachineFacts, MissingFilesGiveTheFallbacks) {
    const std::string root = machineFixture("desktop");
    EXPECT_EQ(readPrettyHostname(root + "/etc"), std::nullopt);
    EXPECT_EQ(readBootId(root + "/proc"), "");
    EXPECT_EQ(readBootTime(root + "/proc"), std::nullopt);
    EXPECT_EQ(readProductSerial(root + "/sys"), "");
    EXPECT_EQ(availableBytes("/nonexistent/volume"), std::nullopt);
}

TEST(MachineFacts, BootIdOfThisMachineHasNoLineFeed) {
    auto raw = readSmallFile("/proc/sys/kernel/random/boot_id");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->ends_with("\n"));
    // The boot ID is the file's text with the trailing line feed removed, and two reads agree.
    EXPECT_EQ(readBootId("/proc") + "\n", *raw);
    EXPECT_EQ(readBootId("/proc"), readBootId("/proc"));
}

TEST(MachineFacts, EmptyPrettyHostnameIsNone) {
    TempTree tree;
    tree.write("etc/machine-info", "PRETTY_HOSTNAME=\"\"\n");
    // An empty quoted name counts as no name at all.
    EXPECT_EQ(readPrettyHostname(tree.path("etc")), std::nullopt);
}

} // namespace
} // namespace tallowick
