// The example update workflow with every real program: the daemon fires it
// when the user's agent connects, the agent shows its reminder, the user
// postpones it from the keyboard, later an administrator triggers it again
// and the user installs; `tallowick status --json` follows along, and a
// picture of the status app is written into the build folder.

#include "EndToEndSupport.hpp"

#include "Support/UpdateExample.hpp"

#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace tallowick::endtoend {
namespace {

namespace fs = std::filesystem;
using test::DaemonHarness;

const std::string workflowID = "debian-update";

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeScript(const fs::path& file, const std::string& body)
{
    std::ofstream(file, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
}

// A value of the workflow's state in `tallowick status <id> --json`, as text.
std::string stateValue(DaemonHarness& daemon, const std::string& key)
{
    const test::ChildResult status = daemon.cli({"status", workflowID, "--json"}, 1001);
    if (status.status != 0)
        return "exit " + std::to_string(status.status) + ": " + status.err;
    Value rows = parseJSON(status.out);
    const Value* row = rows.getArray() && !rows.getArray()->empty() ? &rows.getArray()->front() : &rows;
    const Value* state = row->getMap() ? row->getMap()->find("state") : nullptr;
    const Value* value = state && state->getMap() ? state->getMap()->find(key) : nullptr;
    if (!value)
        return "none in " + status.out;
    return value->getText() ? *value->getText() : toJSON(*value);
}

TEST(WorkflowOnTheDesktop, TheUpdateIsPostponedFromTheKeyboardThenInstalled)
{
    REQUIRE_DESKTOP_HARNESS();
    Desktop desktop;
    ASSERT_TRUE(desktop.ok()) << "no display";
    DaemonHarness daemon;
    auto logs = [&] { return "daemon log:\n" + readText(daemon.root() / "daemon.log"); };

    // The example as the test machine can run it (see UpdateExample.hpp);
    // dialogs come up as soon as the agent is there.
    const fs::path scripts = daemon.root() / "example-it";
    fs::create_directories(scripts);
    const Date today = Date::fromTimePoint(std::chrono::system_clock::now());
    std::string document = test::updateExampleFor(scripts, daemon.root() / "reboot-required", today);
    test::replaceEvery(document, R"("LogLevel": "info",)", R"("LogLevel": "info", "LoginGracePeriodSeconds": 0,)");
    // The file the install script writes is there before the script runs:
    // the test waits for what it holds, never sees it half written.
    std::ofstream(scripts / "install.args").close();
    writeScript(scripts / "install-updates", "echo \"$@\" >> '" + (scripts / "install.args").string() + "'");
    writeScript(scripts / "report-inventory", "touch '" + (scripts / "inventory.done").string() + "'");
    daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(document), PlistFormat::xml));
    daemon.start();
    auto bus = daemon.userBus(1001);
    ASSERT_TRUE(bus->ok());

    // The agent's first connection in this session is a login: the
    // workflow fires and its reminder comes up.
    auto agent = daemon.startAgent(desktop.display(), *bus);
    const std::string reminder = "^System updates are ready$";
    ASSERT_TRUE(waitUntil([&] { return desktop.windowShown(reminder); }, std::chrono::seconds(60)))
        << agent->log() << logs();

    // Postponed from the keyboard: past the support link to "Later", open
    // its menu, which opens on its first choice (an hour), and take it.
    ASSERT_TRUE(desktop.press(reminder, "Tab"));
    ASSERT_TRUE(desktop.press(reminder, "Tab"));
    ASSERT_TRUE(desktop.press(reminder, "space"));
    ASSERT_TRUE(desktop.press(reminder, "Return"));
    ASSERT_TRUE(daemon.waitForLog("Result: deferred", std::chrono::seconds(30))) << agent->log() << logs();
    EXPECT_TRUE(waitUntil([&] { return !desktop.windowShown(reminder); }));
    ASSERT_TRUE(waitUntil([&] { return stateValue(daemon, "status") == "deferred"; }, std::chrono::seconds(20)))
        << stateValue(daemon, "status");
    EXPECT_EQ(stateValue(daemon, "deferralsUsed"), "1");

    // An hour later, as far as the daemon knows (the one clock it has is
    // the real one): the postponement is over when it starts again. The
    // agent finds the new daemon by itself.
    ASSERT_EQ(daemon.stop(), 0);
    StateStore store(daemon.dataRoot() / "State");
    std::optional<WorkflowState> state = store.state(workflowID);
    ASSERT_TRUE(state && state->deferredUntil);
    EXPECT_GT(*state->deferredUntil, today.addingSeconds(50 * 60));
    state->deferredUntil = today.addingSeconds(-1);
    store.save(*state);
    daemon.start();
    ASSERT_TRUE(daemon.waitForLog("Agent connected: aqua uid=1001", std::chrono::seconds(30))) << agent->log();

    // An administrator asks again; this time Return installs, nothing
    // restart-worthy is left, and the workflow is complete.
    const test::ChildResult triggered = daemon.cli({"trigger", workflowID}, 0);
    EXPECT_EQ(triggered.status, 0) << triggered.out << triggered.err;
    ASSERT_TRUE(desktop.answer(reminder, "Return", std::chrono::seconds(60))) << agent->log() << logs();
    ASSERT_TRUE(daemon.waitForLog("Result: button button=install", std::chrono::seconds(30))) << logs();
    EXPECT_TRUE(waitUntil([&] { return readText(scripts / "install.args") == "--reason tallowick\n"; }))
        << readText(scripts / "install.args");
    ASSERT_TRUE(waitUntil([&] { return stateValue(daemon, "status") == "completed"; }, std::chrono::seconds(20)))
        << stateValue(daemon, "status") << logs();
    EXPECT_EQ(stateValue(daemon, "runs"), "2");
    EXPECT_TRUE(waitUntil([&] { return fs::exists(scripts / "inventory.done"); }));

    // The status app shows it; its picture goes into the build folder.
    // Drawn in software, so the X server holds its pixels.
    test::AgentOptions appOptions;
    appOptions.extraEnvironment = {"QT_QUICK_BACKEND=software"};
    auto app = daemon.startAsUser(std::string(TALLOWICK_BINARY_DIR) + "/Tallowick/Tallowick", {}, desktop.display(),
                                  *bus, appOptions);
    ASSERT_TRUE(waitUntil([&] { return desktop.windowShown("^Tallowick$"); }, std::chrono::seconds(60)))
        << app->log();
    // Its first refresh has filled the table.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const test::ChildResult window = desktop.xdotool({"search", "--onlyvisible", "--name", "^Tallowick$"});
    ASSERT_EQ(window.status, 0);
    const std::string id = window.out.substr(0, window.out.find('\n'));
    const fs::path picture = fs::path(TALLOWICK_BINARY_DIR) / "tallowick-status-software-update.png";
    test::ChildOptions options;
    options.extraEnvironment = {"DISPLAY=" + desktop.display().name()};
    const test::ChildResult shot = test::runChild("/usr/bin/import", {"-window", id, picture.string()}, options);
    EXPECT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(fs::file_size(picture), 10000u);
}

} // namespace
} // namespace tallowick::endtoend
