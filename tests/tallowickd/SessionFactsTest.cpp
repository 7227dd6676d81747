// The session facts over a fixture /etc: the machine's template values are
// read once, kept, and read again when a watched file changes. Without
// logind's records to watch the console user is left to the caller.

#include "tallowickd/SessionFacts.hpp"

#include "Support/RecordingLog.hpp"
#include "Support/TempDirectory.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace tallowick;

namespace {

// Runs the loop in 5 ms slices until `done` holds, and gives up after 10 s; the result says
// whether it held. `done` is checked before each run, so a condition that is already true returns
// without running the loop.
bool drive(asio::io_context& context, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // run_for leaves the context stopped once it has no work, and a stopped context returns at
        // once, so it is restarted before each slice.
        context.restart();
        context.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(SessionFacts, MachineValuesFollowTheirFiles)
{
    test::TempDirectory tree;
    tree.write("etc/machine-info", "PRETTY_HOSTNAME=\"Front Desk\"\n");
    tree.write("etc/os-release", "VERSION_ID=\"12\"\n");
    tree.write("etc/debian_version", "12.11\n");
    tree.write("sys/class/dmi/id/product_serial", "SN-1\n");
    tallowick::testing::RecordingLog log;
    asio::io_context context;
    SessionFacts::Sources sources;
    sources.logindRecords = (tree / "run/systemd").string();  // absent: nobody watches the console
    sources.roots = MachineRoots::under(tree.path().string());
    sources.log = &log.log();
    const auto facts = SessionFacts::start(context.get_executor(), sources);

    EXPECT_FALSE(facts->watchesConsole());
    EXPECT_NE(log.joined().find("INFO Console user read for each request"), std::string::npos) << log.joined();
    EXPECT_EQ(facts->templateContext(1001), std::nullopt) << "a user's values are read by the caller";
    const auto values = facts->templateContext(std::nullopt);
    ASSERT_TRUE(values);
    // The expected os.version follows debian_version's "12.11", written with three parts, rather
    // than os-release's "12".
    EXPECT_EQ(*values, (std::map<std::string, std::string>{
                           {"computer.name", "Front Desk"}, {"os.version", "12.11.0"}, {"serial", "SN-1"}}));

    // The new value appears only after the context has run the watch's handler, so the loop is
    // driven instead of reading at once.
    tree.write("etc/debian_version", "12.12\n");
    EXPECT_TRUE(drive(context, [&] { return facts->templateContext(std::nullopt)->at("os.version") == "12.12.0"; }));
    tree.write("etc/machine-info", "PRETTY_HOSTNAME=Lab\n");
    EXPECT_TRUE(drive(context, [&] { return facts->templateContext(std::nullopt)->at("computer.name") == "Lab"; }));
}

} // namespace
