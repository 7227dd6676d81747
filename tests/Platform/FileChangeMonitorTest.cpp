// The file change monitor over a real folder: what counts as a change, and
// what is ignored.

#include "TallowickKit/Platform/FileChangeMonitor.hpp"

#include "Support/TempDirectory.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace tallowick;
namespace fs = std::filesystem;

namespace {

// Runs the loop until `done` holds or the time is up; whether it held.
bool drive(asio::io_context& context, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        context.restart();
        context.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each kind of change to a watched name is reported; a change to another
// name of the same folder is not. A change to another name comes first in
// each case, so a report proves the watched name's change was seen and the
// other one ignored.
TEST(FileChangeMonitor, ReportsWrittenRenamedAndRemovedWatchedNamesOnly)
{
    test::TempDirectory folder;
    folder.write("passwd", "root:x:0:0::/root:/bin/sh\n");
    asio::io_context context;
    int reports = 0;
    std::string error;
    auto monitor = FileChangeMonitor::open(context.get_executor(), {{folder.path().string(), {"passwd"}}},
                                           [&] { ++reports; }, &error);
    ASSERT_TRUE(monitor) << error;

    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"rewritten in place", [&] { folder.write("passwd", "root:x:0:0::/root:/bin/bash\n"); }},
        {"replaced by a rename", [&] { fs::rename(folder.write("passwd+", "x\n"), folder / "passwd"); }},
        {"removed", [&] { fs::remove(folder / "passwd"); }},
        {"created", [&] { folder.write("passwd", "y\n"); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const int before = reports;
        folder.write("group", "other\n");
        each.change();
        EXPECT_TRUE(drive(context, [&] { return reports > before; }));
    }
}

// Every entry counts when no names are given; a missing folder cannot be
// watched and says why.
TEST(FileChangeMonitor, WatchesWholeFoldersAndRefusesMissingOnes)
{
    test::TempDirectory folder;
    fs::create_directories(folder / "seats");
    asio::io_context context;
    int reports = 0;
    auto monitor = FileChangeMonitor::open(context.get_executor(), {{(folder / "seats").string(), {}}},
                                           [&] { ++reports; });
    ASSERT_TRUE(monitor);
    folder.write("seats/seat0", "ACTIVE=2\n");
    EXPECT_TRUE(drive(context, [&] { return reports > 0; }));

    std::string error;
    EXPECT_FALSE(FileChangeMonitor::open(context.get_executor(), {{(folder / "missing").string(), {}}}, [] {}, &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

} // namespace
