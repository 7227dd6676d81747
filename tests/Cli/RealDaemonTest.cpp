// The tool against the real daemon of this build in development mode (see
// Support/DaemonHarness.hpp): doctor on a healthy install, version, and the
// status of the configured workflows.

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tallowick::test {
namespace {

// Two workflows whose triggers never fire here, listed out of order.
const char* const twoWorkflows = R"({
  "Dialogs": [{"ID": "d1", "Title": "Hello"}],
  "Workflows": [
    {"ID": "zeta", "DialogID": "d1", "Enabled": false,
     "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.zed"}]},
    {"ID": "alpha", "DialogID": "d1", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.alpha"}]}
  ]
})";

class RealDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DaemonHarness::available())
            GTEST_SKIP() << "needs root, unshare and the daemon built";
        daemon_.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(twoWorkflows), PlistFormat::xml));
        daemon_.start();
    }

    DaemonHarness daemon_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Healthy: the console user's agent is connected and the daemon has written
// its status report. In development mode the installed files are not
// checked, so only the daemon's rows and the status file are listed.
TEST_F(RealDaemon, doctor_passes_every_check_of_a_healthy_development_install) {
    AgentHello hello;
    hello.session = SessionKind::aqua;
    hello.notificationsAuthorized = true;
    auto agent = daemon_.agent(hello, 1001);

    ChildResult r = daemon_.cliBesideDaemon({"doctor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string version(Identity::version);
    const std::vector<std::string> expected = {
        "\u2713 Daemon: running as uid 0, version " + version,
        "\u2713 Configuration: 2 workflows from 1 domain(s)",
        "\u2713 Console user: alice (1001)",
        "\u2713 User agent: connected, pid " + std::to_string(agent->pid()) + ", notifications allowed",
        "\u2713 Queue: 0 queued, 0 presenting",
        "\u2713 State directory: " + (daemon_.dataRoot() / "State").string(),
        "\u2713 Status file: " + (daemon_.dataRoot() / "status.plist").string(),
    };
    EXPECT_EQ(lines(r.out), expected) << r.out;
    // The daemon answered: no reachability row, and none of the installed files.
    EXPECT_EQ(r.out.find("Daemon reachable"), std::string::npos);
    EXPECT_EQ(r.out.find("App installed"), std::string::npos);

    // Without its agent the console user's session is not healthy.
    agent->close();
    ASSERT_TRUE(daemon_.waitForLog("Agent disconnected"));
    r = daemon_.cliBesideDaemon({"doctor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\u2717 User agent: not connected\n"), std::string::npos) << r.out;
}

TEST_F(RealDaemon, version_adds_the_running_daemons_line) {
    const std::string toolLine = "tallowick " + std::string(Identity::version) + "\n";
    ChildResult r = daemon_.cli({"version"}, 1001);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, toolLine + "daemon " + std::string(Identity::version) + " (xpc v1)\n");

    EXPECT_EQ(daemon_.stop(), 0);
    r = daemon_.cli({"version"}, 1001);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, toolLine);
}

TEST_F(RealDaemon, status_lists_the_configured_workflows_sorted) {
    ChildResult r = daemon_.cli({"status"}, 1001);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "alpha  pending  runs=0 stage=0\n"
                     "zeta  pending  runs=0 stage=0 (disabled)\n");

    r = daemon_.cli({"status", "--json"}, 1001);
    EXPECT_EQ(r.status, 0) << r.err;
    const Value rows = parseJSON(r.out);
    ASSERT_TRUE(rows.getArray()) << r.out;
    std::vector<std::string> ids;
    for (const Value& row : *rows.getArray()) {
        const Value* id = row.getMap() ? row.getMap()->find("workflowID") : nullptr;
        ids.push_back(id && id->getText() ? *id->getText() : "?");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"})) << r.out;

    r = daemon_.cli({"status", "zeta", "--json"}, 1001);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"workflowID\": \"zeta\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("alpha"), std::string::npos) << r.out;
}

} // namespace
} // namespace tallowick::test
