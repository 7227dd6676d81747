// The real daemon, started per test in a namespace of its own (see
// Support/DaemonHarness.hpp), driven over its real socket.

#include "DaemonEndToEndSupport.hpp"

#include "Support/FullHistory.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace tallowick;
using tallowick::test::DaemonHarness;
using tallowick::test::DaemonHarnessOptions;

namespace {

// What `tallowick version` says of the daemon of this build.
std::string daemonVersionLine() {
    return "daemon " + std::string(Identity::version) + " (xpc v1)";
}

namespace fs = std::filesystem;

using tallowick::test::readWholeFile;

// A managed-preference file from its JSON form.
std::string plist(const std::string& json)
{
    return toPlist(parseJSON(json), PlistFormat::xml);
}

const char* const threeWorkflows = R"({
  "Dialogs": [{"ID": "d1", "Title": "Hello"}],
  "Workflows": [
    {"ID": "b", "DialogID": "d1", "Triggers": ["login"]},
    {"ID": "a2", "DialogID": "d1", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.zed"}]},
    {"ID": "a10", "DialogID": "d1", "Enabled": false, "Version": 2,
     "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.alpha"},
                  {"Type": "network", "Match": {"SSID": "Office"}}]}
  ]
})";

AgentHello aquaHello()
{
    AgentHello hello;
    hello.session = SessionKind::aqua;
    hello.uid = 4242;  // claims are replaced by the connection's values
    hello.pid = 1;
    hello.user = "mallory";
    hello.notificationsAuthorized = true;
    return hello;
}

std::vector<DoctorCheck> doctor(DaemonHarness& daemon)
{
    const DaemonResponse response = daemon.request(DaemonRequest::Doctor{}, 0);
    const auto* checks = response.as<DaemonResponse::Doctor>();
    return checks ? checks->checks : std::vector<DoctorCheck>{};
}

const DoctorCheck* check(const std::vector<DoctorCheck>& checks, const std::string& name)
{
    for (const DoctorCheck& c : checks)
        if (c.name == name)
            return &c;
    return nullptr;
}

TEST(DaemonEndToEnd, StartsListensAndEndsOnSIGTERM)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    EXPECT_TRUE(daemon.waitForLog("tallowickd " + std::string(Identity::version) +
                                  " starting (uid 0, dev mode: true, root: " +
                                  daemon.dataRoot().string() + ")"));
    EXPECT_TRUE(daemon.waitForLog("Listening on com.copperfen.Tallowick.daemon.dev"));
    EXPECT_TRUE(daemon.waitForLog("Configuration loaded (startup): 0 dialogs, 0 workflows, 0 scripts, sources: "));

    const DaemonResponse pong = daemon.request(DaemonRequest::Ping{}, 65534);
    ASSERT_TRUE(pong.as<DaemonResponse::Pong>());
    EXPECT_EQ(pong.as<DaemonResponse::Pong>()->version, 1);
    EXPECT_EQ(pong.as<DaemonResponse::Pong>()->daemonVersion, Identity::version);

    EXPECT_EQ(daemon.stop(15), 0);
    EXPECT_EQ(daemon.countLog("SIGTERM received; exiting"), 1u);
    // Said with who sent it: this test program, through the harness.
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    EXPECT_EQ(daemon.countLog("SIGTERM sent by pid " + std::to_string(::getpid()) + " (" + self + "), uid 0"), 1u);
    // Flushed to the file log before the exit.
    EXPECT_NE(readWholeFile(daemon.dataRoot() / "Logs" / "tallowick.log").find("SIGTERM received; exiting"),
              std::string::npos);
}

TEST(DaemonEndToEnd, AnUncreatableDataRootEndsTheStartWithOneLine)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    // ".local" is a file, so nothing can be made below it.
    std::ofstream(daemon.home() / ".local") << "in the way";
    const std::optional<int> status = daemon.runToEnd();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::vector<std::string> lines = daemon.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("tallowickd: cannot create " + daemon.dataRoot().string() + ": ", 0), 0u) << lines[0];
}

TEST(DaemonEndToEnd, ANewBootSessionIsDetectedOnceAndRecordedWithoutANewline)
{
    REQUIRE_HARNESS();
    DaemonHarnessOptions options;
    options.bootID = "11111111-2222-4333-8444-555555555555";
    DaemonHarness daemon(options);
    daemon.start();
    // Said once the daemon serves, with the start-up's triggers.
    ASSERT_TRUE(daemon.waitForLog("New boot session detected"));
    EXPECT_EQ(daemon.countLog("New boot session detected"), 1u);
    EXPECT_EQ(readWholeFile(daemon.dataRoot() / "State" / "boot-session"), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(daemon.stop(), 0);

    daemon.start();
    EXPECT_EQ(daemon.countLog("New boot session detected"), 0u);
    EXPECT_EQ(daemon.stop(), 0);

    daemon.setBootID("99999999-2222-4333-8444-555555555555");
    daemon.start();
    ASSERT_TRUE(daemon.waitForLog("New boot session detected"));
    EXPECT_EQ(daemon.countLog("New boot session detected"), 1u);
    EXPECT_EQ(readWholeFile(daemon.dataRoot() / "State" / "boot-session"), "99999999-2222-4333-8444-555555555555");
}

TEST(DaemonEndToEnd, ConfigurationStatusDoctorAndReloads)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", plist(threeWorkflows));
    // A stored state of an older version of a10.
    fs::create_directories(daemon.dataRoot() / "State");
    WorkflowState old("a10", 1);
    old.runs = 3;
    std::ofstream(daemon.dataRoot() / "State" / StateStore::fileName("a10")) << StateStore::encode(old);
    daemon.start();

    EXPECT_TRUE(daemon.waitForLog(
        "Configuration loaded (startup): 1 dialogs, 3 workflows, 0 scripts, sources: com.copperfen.Tallowick"));
    EXPECT_TRUE(daemon.waitForLog("Version changed 1 → 2; state reset"));

    // The status report: every workflow pending, 0644.
    const fs::path report = daemon.dataRoot() / "status.plist";
    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    const std::string text = readWholeFile(report);
    std::size_t pending = 0;
    const std::string statusPending = "<key>Status</key>\n\t\t\t<string>pending</string>";
    for (std::size_t at = text.find(statusPending); at != std::string::npos; at = text.find(statusPending, at + 1))
        ++pending;
    EXPECT_EQ(pending, 3u) << text;

    // Status rows sorted by identifier, code point by code point.
    const DaemonResponse status = daemon.request(DaemonRequest::Status{}, 1001);
    ASSERT_TRUE(status.as<DaemonResponse::Status>());
    std::vector<std::string> ids;
    for (const WorkflowStatusInfo& row : status.as<DaemonResponse::Status>()->workflows)
        ids.push_back(row.workflowID + ":" + std::string(rawValue(row.state.status)) + ":" +
                      std::to_string(row.state.runs));
    EXPECT_EQ(ids, (std::vector<std::string>{"a10:pending:0", "a2:pending:0", "b:pending:0"}));
    const DaemonResponse one = daemon.request(DaemonRequest::Status{std::string("zzz")}, 0);
    ASSERT_TRUE(one.as<DaemonResponse::Status>());
    EXPECT_TRUE(one.as<DaemonResponse::Status>()->workflows.empty());

    // The health checks, in order.
    const std::vector<DoctorCheck> checks = doctor(daemon);
    const std::vector<DoctorCheck> expected = {
        {"Daemon", true, "running as uid 0, version " + std::string(Identity::version)},
        {"Configuration", true, "3 workflows from 1 domain(s)"},
        {"Console user", true, "alice (1001)"},
        {"User agent", false, "not connected"},
        {"Queue", true, "0 queued, 0 presenting"},
        {"State directory", true, (daemon.dataRoot() / "State").string()},
    };
    EXPECT_EQ(checks, expected);

    // An edit of the preferences reloads within one poll.
    daemon.writePreferences("com.copperfen.Tallowick.plist", plist(R"({
      "Dialogs": [{"ID": "d1", "Title": "Hello"}],
      "Workflows": [{"ID": "b", "DialogID": "d1", "Triggers": ["login"]}]})"));
    EXPECT_TRUE(daemon.waitForLog("Configuration loaded (profile change): 1 dialogs, 1 workflows",
                                  std::chrono::seconds(15)));
    EXPECT_TRUE(daemon.waitForLog("Workflow removed or disabled; cancelling its runs"));
}

// 3,000 workflows whose states hold full run histories: `tallowick status`
// lists every one of them (the list leaves the histories out), and one
// workflow's status still shows its history.
TEST(DaemonEndToEnd, StatusListsThreeThousandFullHistories)
{
    REQUIRE_HARNESS();
    constexpr std::size_t count = 3000;
    DaemonHarness daemon;
    const std::string config =
        test::workflowsWithFullHistories(static_cast<int>(count), daemon.dataRoot() / "State", Date{800000000});
    daemon.writePreferences("com.copperfen.Tallowick.plist", plist(config));
    daemon.start(std::chrono::seconds(240));

    test::ChildResult r = daemon.cli({"status"}, 1001);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream listed(r.out);
    for (std::string line; std::getline(listed, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), count) << r.out.substr(0, 300);
    EXPECT_EQ(lines.front(), "workflow-0  pending  runs=50 stage=0 lastButton=ok");

    r = daemon.cli({"status", "workflow-7", "--json"}, 1001);
    EXPECT_EQ(r.status, 0) << r.err;
    const Value rows = parseJSON(r.out);
    ASSERT_TRUE(rows.getArray() && rows.getArray()->size() == 1) << r.out.substr(0, 300);
    const Value* state = (*rows.getArray())[0].getMap()->find("state");
    ASSERT_TRUE(state && state->getMap());
    const Value* history = state->getMap()->find("history");
    ASSERT_TRUE(history && history->getArray());
    EXPECT_EQ(history->getArray()->size(), WorkflowState::historyLimit);
}

TEST(DaemonEndToEnd, ReloadNeedsRootAndVersionShowsTheDaemon)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();
    const test::ChildResult refused = daemon.cli({"reload"}, 65534);
    EXPECT_EQ(refused.status, 20) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "tallowick: Root required\n");

    const test::ChildResult reloaded = daemon.cli({"reload"}, 0);
    EXPECT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
    EXPECT_TRUE(daemon.waitForLog("Configuration loaded (requested)"));

    const test::ChildResult version = daemon.cli({"version"}, 1001);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find(daemonVersionLine()), std::string::npos) << version.out;

    // Garbage is refused with its reason; the connection lives on.
    auto client = daemon.peer(1001);
    const int garbage = client->sendRaw("raw {\"nonsense\":{}}");
    const DaemonResponse bad = client->reply(garbage);
    ASSERT_TRUE(bad.as<DaemonResponse::Error>());
    EXPECT_EQ(bad.as<DaemonResponse::Error>()->code, 30);
    EXPECT_EQ(bad.as<DaemonResponse::Error>()->message.rfind("Bad request: ", 0), 0u);
    const int ping = client->send(DaemonRequest::Ping{});
    EXPECT_TRUE(client->reply(ping).as<DaemonResponse::Pong>());
}

TEST(DaemonEndToEnd, AgentsRegisterAndTheDoctorSeesThem)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", plist(threeWorkflows));
    daemon.start();

    // Session events before a hello are refused.
    auto stranger = daemon.peer(1001);
    const int early = stranger->send(DaemonRequest::SessionEventReport{SessionEvent::Wake{}});
    const DaemonResponse refused = stranger->reply(early);
    ASSERT_TRUE(refused.as<DaemonResponse::Error>());
    EXPECT_EQ(refused.as<DaemonResponse::Error>()->code, 20);

    auto agent = daemon.peer(1001);
    const int hello = agent->send(DaemonRequest::Hello{aquaHello()});
    const DaemonResponse ack = agent->reply(hello);
    ASSERT_TRUE(ack.as<DaemonResponse::HelloAcknowledged>()) << XPCCodec::encode(ack);
    EXPECT_TRUE(ack.as<DaemonResponse::HelloAcknowledged>()->ack.needsSSID);
    EXPECT_EQ(ack.as<DaemonResponse::HelloAcknowledged>()->ack.watchedBundleIDs,
              (std::vector<std::string>{"org.example.alpha", "org.example.zed"}));
    // The connection's uid and pid, and the user database's name.
    EXPECT_TRUE(daemon.waitForLog("Agent connected: aqua uid=1001 user=alice pid=" + std::to_string(agent->pid()) +
                                  " notifications=true"));

    const int event = agent->send(DaemonRequest::SessionEventReport{SessionEvent::SSID{std::string("Office")}});
    EXPECT_TRUE(agent->reply(event).as<DaemonResponse::Ok>());
    LogEvent relayed;
    relayed.level = LogLevel::notice;
    relayed.category = LogCategory::agent;
    relayed.message = "line one\nFORGED 2026 ERROR";
    const int logged = agent->send(DaemonRequest::Log{relayed});
    EXPECT_TRUE(agent->reply(logged).as<DaemonResponse::Ok>());
    EXPECT_TRUE(daemon.waitForLog("agent[" + std::to_string(agent->pid()) + "] line one ⏎ FORGED 2026 ERROR"));

    const std::vector<DoctorCheck> withAgent = doctor(daemon);
    const DoctorCheck* connected = check(withAgent, "User agent");
    ASSERT_TRUE(connected);
    EXPECT_TRUE(connected->ok);
    EXPECT_EQ(connected->detail, "connected, pid " + std::to_string(agent->pid()) + ", notifications allowed");

    agent->close();
    EXPECT_TRUE(daemon.waitForLog("Agent disconnected: aqua uid=1001"));
    const std::vector<DoctorCheck> withoutAgent = doctor(daemon);
    const DoctorCheck* gone = check(withoutAgent, "User agent");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->ok);
    EXPECT_EQ(gone->detail, "not connected");

    // A user process cannot pose as the login-window agent.
    AgentHello posing = aquaHello();
    posing.session = SessionKind::loginwindow;
    auto poser = daemon.peer(1001);
    const int claim = poser->send(DaemonRequest::Hello{posing});
    const DaemonResponse answer = poser->reply(claim);
    ASSERT_TRUE(answer.as<DaemonResponse::Error>()) << XPCCodec::encode(answer);
    EXPECT_EQ(answer.as<DaemonResponse::Error>()->code, 20);
    EXPECT_EQ(daemon.countLog("Agent connected: loginwindow"), 0u);
}

// One user who opens more connections than a user may and stalls large
// frames takes the daemon from nobody: root's `tallowick version`, an
// agent's hello and the console user's `show` are answered, the user's own
// next request is told why it is refused, and the daemon holds only the
// bytes that arrived, not the 16 MiB each frame announced, and of those no
// more than a user's budget.
TEST(DaemonEndToEnd, AUserWhoHoardsConnectionsAndStallsFramesStarvesNobody)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon(DaemonHarnessOptions{.extraEnvironment = test::smallQuarantine()});
    daemon.start();
    const long before = daemon.residentKiB();

    auto nobody = daemon.peer(65534);
    constexpr int stalledFrames = 8;
    nobody->stall(stalledFrames, static_cast<std::uint32_t>(maxFrameLength), 1024 * 1024);
    constexpr int held = 100;
    nobody->hold(held);
    // Its first connection, the stalled ones and 55 held make 64; the other
    // 45 are turned away.
    for (int turnedAway = 0; turnedAway < 1 + stalledFrames + held - 64; ++turnedAway)
        ASSERT_TRUE(nobody->waitFor("dropped ", std::chrono::seconds(60))) << turnedAway;
    EXPECT_TRUE(daemon.waitForLog("Refusing connections: Too many connections from uid 65534: at most 64 at a time"));
    const test::ChildResult refused = daemon.cli({"trigger", "w"}, 65534);
    EXPECT_EQ(refused.status, 20) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "tallowick: Too many connections from uid 65534: at most 64 at a time\n");

    // Everybody else is served meanwhile (how fast: bench_daemon_hostile_user).
    const test::ChildResult version = daemon.cli({"version"}, 0);
    EXPECT_NE(version.out.find(daemonVersionLine()), std::string::npos) << version.out << version.err;
    auto agent = daemon.agent(aquaHello(), 1001);
    const test::ChildResult shown = daemon.cli({"show", "--title", "Hello", "--no-wait"}, 1001);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.size(), 37u) << shown.out;

    // 8 MiB arrived in the stalled frames, 128 MiB were announced.
    const long during = daemon.residentKiB();
    EXPECT_LT(during - before, 64 * 1024) << "from " << before << " KiB to " << during << " KiB";

    // Another user sends frames of 15 MiB and stalls each just short of its
    // end: 75 MiB, more than a user may hold. Once its share is spent the
    // daemon reads none of its connections (until the stalled frames' time
    // is up), and serves the others. (The tool sends as much as the daemon
    // takes.)
    auto greedy = daemon.peer(1002);
    greedy->stall(5, static_cast<std::uint32_t>(maxFrameLength), 15 * 1024 * 1024);
    EXPECT_TRUE(daemon.waitForLog("Connections of uid 1002 wait: what it, or all users like it, may hold of the "
                                  "daemon's memory is in use"));
    const test::ChildResult stillServed = daemon.cli({"version"}, 1001);
    EXPECT_NE(stillServed.out.find(daemonVersionLine()), std::string::npos) << stillServed.err;
    EXPECT_LT(daemon.residentKiB() - before, 160 * 1024) << "24 MiB of the user's, and the others' 8";
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0);
}

// Many clients at once, and an agent that comes and goes, leave the daemon
// serving. (How much memory it keeps afterwards depends on the machine's
// load; bench_daemon_clients measures it.)
TEST(DaemonEndToEnd, AThousandClientsAndAFlappingAgentLeaveTheDaemonUp)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    daemon.start();

    // An agent that says hello and hangs up, `times` times over; returns
    // how many of its hellos were answered.
    auto flap = [&](int times) {
        const std::string hello = XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{aquaHello()}));
        int answered = 0;
        for (int i = 0; i < times; ++i) {
            asio::io_context context;
            auto connection = Connection::connect(context.get_executor(), daemon.socketPath().string());
            connection->start({});
            connection->send(hello, [&](SendResult result) {
                answered += result.reply.has_value();
                connection->close();
            });
            // A daemon that never answers fails the count, not the run.
            context.run_for(std::chrono::minutes(1));
        }
        return answered;
    };

    EXPECT_EQ(daemon.pingBurst(1000), 1000);
    EXPECT_EQ(flap(20), 20);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(daemon.pingBurst(1000), 1000);
    EXPECT_EQ(flap(30), 30);
    EXPECT_TRUE(daemon.running());
    const DaemonResponse pong = daemon.request(DaemonRequest::Ping{}, 0);
    EXPECT_TRUE(pong.as<DaemonResponse::Pong>());
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
