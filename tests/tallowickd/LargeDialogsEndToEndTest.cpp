// A user's own dialogs at the edge of what the daemon holds for one user,
// through the real tool: queued when the user's share allows reading and
// expanding them, else refused with a message naming the sizes and the
// share.

#include "DaemonEndToEndSupport.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

using namespace tallowick;
using tallowick::test::DaemonHarness;

namespace {

// A dialog whose message is `bytes` long, as a file the tool reads.
std::filesystem::path longDialog(DaemonHarness& daemon, std::size_t bytes)
{
    const std::filesystem::path file = daemon.userHome(1001) / "long.json";
    std::ofstream(file) << R"({"ID":"long","Title":"A long message","Message":")" << std::string(bytes, 'm') << R"("})";
    return file;
}

// A dialog of 13 MB from the console user, not waited for, takes more to
// read than she may hold: refused, naming the sizes and her share. Dialogs
// of 130 kB (ten times a long one), 1.3 MB and 6 MB are queued.
TEST(LargeDialogsEndToEnd, AUsersLargeDialogIsQueuedOrRefusedNamingTheBound)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    const test::ChildResult refused =
        daemon.cli({"show", "--config", longDialog(daemon, 13 * 1000 * 1000).string(), "--no-wait"}, 1001);
    EXPECT_EQ(refused.status, 30) << refused.out.substr(0, 300);
    EXPECT_TRUE(refused.err.starts_with("tallowick: Request too large: reading it takes more than ")) << refused.err;
    EXPECT_NE(refused.err.find("uid 1001 may hold 48 MiB"), std::string::npos) << refused.err;
    for (const std::size_t bytes : {130 * 1000, 1300 * 1000, 6 * 1000 * 1000}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        const test::ChildResult shown =
            daemon.cli({"show", "--config", longDialog(daemon, bytes).string(), "--no-wait"}, 1001);
        EXPECT_EQ(shown.status, 0) << shown.err.substr(0, 300);
        EXPECT_EQ(shown.out.size(), 37u) << "a run's identifier: " << shown.out.substr(0, 300);
    }
    EXPECT_EQ(daemon.countLog("Queued CLI dialog 'long' from uid 1001"), 3u);
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
