// The daemon's triggers end to end: the real daemon in namespaces of its own
// (see Support/DaemonHarness.hpp), its network changed from a private
// network namespace, its power supplies a folder of the test.

#include "DaemonEndToEndSupport.hpp"

#include "Support/DaemonHarness.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace tallowick;
using tallowick::test::DaemonHarness;
using tallowick::test::DaemonHarnessOptions;
using tallowick::test::waitUntil;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A preference file with one dialog "d", debug logging and the workflows
// given.
std::string preferences(const std::string& workflows)
{
    return toPlist(parseJSON(R"({"Settings": {"LogLevel": "debug"}, "Dialogs": [{"ID": "d", "Title": "Hello"}],)"
                             R"( "Workflows": )" +
                             workflows + "}"),
                   PlistFormat::xml);
}

AgentHello aquaHello(const std::string& auditSession)
{
    AgentHello hello;
    hello.session = SessionKind::aqua;
    hello.uid = 1001;
    hello.pid = 1;
    hello.user = "alice";
    hello.auditSession = auditSession;
    return hello;
}

// Boot fires at a start on a new boot; login fires for the first agent of
// an audit session, not for its reconnection, and again after a restart.
TEST(TriggerEndToEnd, BootAndLoginFireOncePerBootAndSession)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            preferences(R"([{"ID": "atBoot", "DialogID": "d", "Triggers": ["boot"]},
                                            {"ID": "atLogin", "DialogID": "d", "Triggers": ["login"]}])"));
    daemon.start();
    EXPECT_TRUE(daemon.waitForLog("Trigger boot → atBoot"));
    EXPECT_TRUE(daemon.waitForLog("Queued stage 0 dialog 'd' (boot)"));

    auto first = daemon.agent(aquaHello("1001-7"), 1001);
    EXPECT_TRUE(daemon.waitForLog("Trigger login → atLogin"));
    first->close();
    ASSERT_TRUE(daemon.waitForLog("Agent disconnected: aqua uid=1001"));
    auto again = daemon.agent(aquaHello("1001-7"), 1001);
    again->close();
    ASSERT_EQ(daemon.countLog("Agent connected: aqua"), 2u);
    EXPECT_EQ(daemon.countLog("Trigger login → atLogin"), 1u);

    EXPECT_EQ(daemon.stop(), 0);
    daemon.start();  // the same boot: no boot trigger; sessions are forgotten
    auto afterRestart = daemon.agent(aquaHello("1001-7"), 1001);
    EXPECT_TRUE(daemon.waitForLog("Trigger login → atLogin"));
    EXPECT_EQ(daemon.countLog("Trigger boot"), 0u);
    afterRestart->close();
    EXPECT_EQ(daemon.stop(), 0);
}

// The daemon serves once it has read its configuration and what a restart
// kept: the boot trigger's condition, whose script here runs until the test
// lets it end, delays neither the start nor the answers to clients.
TEST(TriggerEndToEnd, ASlowStartUpConditionDelaysNeitherTheStartNorAnswers)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    const fs::path started = daemon.root() / "started";
    const fs::path gate = daemon.root() / "gate";
    // Its limit (3600 s, not 120) outlasts any wait of the test: the script
    // ends when the test lets it.
    const std::string script = "touch " + started.string() + "; while [ ! -e " + gate.string() +
                               " ]; do sleep 0.1; done";
    daemon.writePreferences(
        "com.copperfen.Tallowick.plist",
        toPlist(parseJSON(R"({"Settings": {"LogLevel": "debug"}, "Dialogs": [{"ID": "d", "Title": "Hello"}],)"
                          R"( "Scripts": [{"ID": "slow", "TimeoutSeconds": 3600, "Content": ")" +
                          script +
                          R"("}], "Workflows": [{"ID": "atBoot", "DialogID": "d", "Triggers": ["boot"],)"
                          R"( "Eligibility": {"Type": "script", "ScriptID": "slow"}}]})"),
                PlistFormat::xml));
    daemon.start();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }));
    const test::ChildResult status = daemon.cli({"status"}, 0);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("atBoot"), std::string::npos) << status.out;
    EXPECT_EQ(daemon.countLog("Queued stage 0 dialog 'd' (boot)"), 0u);
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(daemon.waitForLog("Queued stage 0 dialog 'd' (boot)"));
    EXPECT_EQ(daemon.stop(), 0);
}

// An agent process in no logind session (started by its user's systemd
// manager) that claims none is counted in its user's graphical session, as
// logind records it: a second such process is no new login. A user with no
// session at all has no agent: its hello is refused, and nothing fires.
TEST(TriggerEndToEnd, AgentsInNoSessionLogInOncePerGraphicalSession)
{
    REQUIRE_HARNESS();
    struct Case {
        std::string name;
        std::optional<test::ConsoleSession> console;
        std::size_t logins;
    };
    const Case cases[] = {
        {"alice's graphical session", test::ConsoleSession{"2", 1001, "user"}, 1},
        {"alice has none", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarnessOptions options;
        options.console = c.console;
        DaemonHarness daemon(options);
        daemon.writePreferences("com.copperfen.Tallowick.plist",
                                preferences(R"([{"ID": "atLogin", "DialogID": "d", "Triggers": ["login"]}])"));
        daemon.start();
        AgentHello hello = aquaHello("");
        hello.auditSession.reset();
        for (int process = 0; process < 2; ++process) {
            auto agent = daemon.peer(1001);
            const DaemonResponse answer = agent->reply(agent->send(DaemonRequest::Hello{hello}));
            if (c.console) {
                EXPECT_TRUE(answer.as<DaemonResponse::HelloAcknowledged>()) << XPCCodec::encode(answer);
                agent->close();
                ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Agent disconnected: aqua uid=1001") == process + 1u; }));
            } else {
                const auto* refused = answer.as<DaemonResponse::Error>();
                ASSERT_TRUE(refused) << XPCCodec::encode(answer);
                EXPECT_EQ(refused->code, 20);
                EXPECT_EQ(refused->message, "Agents must run in a login session of their user");
                agent->close();
            }
        }
        EXPECT_EQ(daemon.countLog("Trigger login → atLogin"), c.logins);
        EXPECT_EQ(daemon.countLog("Agent connected: aqua uid=1001"), c.console ? 2u : 0u);
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// The first tick (5 s after start) expires an expired workflow and sees a
// watched path that appeared after start.
TEST(TriggerEndToEnd, TheFirstTickExpiresAndSeesAnAppearedPath)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    const fs::path flag = daemon.root() / "done.flag";
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            preferences(R"([{"ID": "old", "DialogID": "d",
                                             "Completion": {"ExpiresAt": "2020-01-01T00:00:00Z"}},
                                            {"ID": "watch", "DialogID": "d",
                                             "Triggers": [{"Type": "pathAppeared", "Path": ")" +
                                        flag.string() + R"("}]}])"));
    daemon.start();
    std::ofstream(flag) << "x";
    EXPECT_TRUE(daemon.waitForLog("Path appeared: " + flag.string(), 15s));
    EXPECT_TRUE(daemon.waitForLog("Queued stage 0 dialog 'd' (pathAppeared)"));
    EXPECT_TRUE(daemon.waitForLog("Workflow expired"));
    EXPECT_EQ(daemon.countLog("Workflow expired"), 1u);
    EXPECT_EQ(daemon.stop(), 0);
}

// A link and a default route added in the daemon's network namespace: one
// network-change firing once the path has been quiet 5 s, and the network
// trigger whose gateway rule now holds.
TEST(TriggerEndToEnd, ANetworkChangeInTheDaemonsNamespaceFiresOnce)
{
    REQUIRE_HARNESS();
    DaemonHarnessOptions options;
    options.privateNetwork = true;
    DaemonHarness daemon(options);
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            preferences(R"([{"ID": "moved", "DialogID": "d", "Triggers": ["networkChange"]},
                                            {"ID": "office", "DialogID": "d",
                                             "Triggers": [{"Type": "network",
                                                           "Match": {"All": [{"DefaultGateway": "192.0.2.1"}]}}]}])"));
    daemon.start();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"link", "add", "tw0", "type", "veth", "peer", "name", "tw1"},
             {"link", "set", "tw0", "up"},
             {"link", "set", "tw1", "up"},
             {"addr", "add", "192.0.2.5/24", "dev", "tw0"},
             {"route", "add", "default", "via", "192.0.2.1"},
         }) {
        const test::ChildResult done = daemon.inDaemonNetwork("/usr/sbin/ip", command);
        ASSERT_EQ(done.status, 0) << done.err;
    }
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.waitForLog("Trigger networkChange → moved", 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - changed, 4s) << "fired before the path was quiet";
    EXPECT_TRUE(daemon.waitForLog("Network match became true"));
    EXPECT_TRUE(daemon.waitForLog("Queued stage 0 dialog 'd' (network)"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(daemon.countLog("Trigger networkChange"), 1u);
    EXPECT_EQ(daemon.stop(), 0);
}

// Power supplies from a folder mounted over /sys/class/power_supply (udev
// says nothing about it, and is hidden from the daemon where it runs, so
// that the daemon polls): a charge change alone fires nothing, pulling the
// charger fires the power-source trigger once.
TEST(TriggerEndToEnd, OnlyAPowerSourceFlipFiresThePowerTrigger)
{
    REQUIRE_HARNESS();
    test::TempDirectory supplies;
    // Each attribute replaced whole, as sysfs shows them: a poll never reads
    // a half-written value.
    auto attribute = [&](const std::string& name, const std::string& value) {
        fs::rename(supplies.write(name + ".new", value + "\n"), supplies.path() / name);
    };
    auto write = [&](const std::string& online, const std::string& capacity) {
        attribute("AC/type", "Mains");
        attribute("AC/online", online);
        attribute("BAT0/type", "Battery");
        attribute("BAT0/capacity", capacity);
    };
    write("1", "80");
    DaemonHarnessOptions options;
    options.bindMounts.emplace_back(supplies.path(), "/sys/class/power_supply");
    test::TempDirectory noUdev;
    if (fs::exists("/run/udev"))
        options.bindMounts.emplace_back(noUdev.path(), "/run/udev");
    DaemonHarness daemon(options);
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            preferences(R"([{"ID": "unplugged", "DialogID": "d", "Triggers": ["powerSourceChange"]}])"));
    daemon.start();
    write("1", "60");
    std::this_thread::sleep_for(6s);  // past a poll
    EXPECT_EQ(daemon.countLog("Power source"), 0u);
    write("0", "60");
    EXPECT_TRUE(daemon.waitForLog("Trigger powerSourceChange → unplugged", 15s));
    EXPECT_TRUE(daemon.waitForLog("Power source: battery"));
    EXPECT_EQ(daemon.countLog("Trigger powerSourceChange"), 1u);
    EXPECT_EQ(daemon.stop(), 0);
}

// Disabling a workflow whose run is on screen: the agent is told to dismiss
// it.
TEST(TriggerEndToEnd, DisablingAWorkflowDismissesItsPresentingRun)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    const std::string enabled = R"([{"ID": "w", "DialogID": "d", "Triggers": ["login"]}])";
    daemon.writePreferences("com.copperfen.Tallowick.plist", preferences(enabled));
    daemon.start();
    auto agent = daemon.agent(aquaHello("1001-3"), 1001, {"present=hold"});
    const std::optional<std::string> present = agent->waitFor("request present ");
    ASSERT_TRUE(present);
    EXPECT_NE(present->find("\"w\""), std::string::npos) << *present;

    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            preferences(R"([{"ID": "w", "DialogID": "d", "Enabled": false, "Triggers": ["login"]}])"));
    const DaemonResponse reloaded = daemon.request(DaemonRequest::Reload{}, 0);
    EXPECT_TRUE(reloaded.as<DaemonResponse::Ok>()) << XPCCodec::encode(reloaded);
    EXPECT_TRUE(daemon.waitForLog("Workflow removed or disabled; cancelling its runs"));
    EXPECT_TRUE(agent->waitFor("request dismiss "));
    agent->close();
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
