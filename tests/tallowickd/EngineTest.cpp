// The engine in process, on a manual clock and a fake machine: the timers
// the daemon lives by are driven by advance(), never slept through.

#include "tallowickd/ConfigWatcher.hpp"
#include "tallowickd/Engine.hpp"
#include "tallowickd/ReplyPayload.hpp"
#include "tallowickd/TriggerHub.hpp"
#include "tallowickd/XPCServer.hpp"

#include "EngineFixture.hpp"

#include "Support/FullHistory.hpp"
#include "Support/RecordingLog.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace tallowick;

namespace {

namespace fs = std::filesystem;
using tallowick::testing::EngineTest;


// Two engines over the same paths: the first start writes the reported boot identifier to
// state/boot-session, and a second start that reports the same identifier logs no new-session
// notice.
TEST_F(EngineTest, StartRecordsANewBootSessionOnce)
{
    run(engine->start());
    EXPECT_TRUE(log.contains("NOTICE New boot session detected"));
    EXPECT_TRUE(log.contains("NOTICE Configuration loaded (startup): 0 dialogs, 0 workflows, 0 scripts, sources: "));
    EXPECT_EQ(readFile(paths.state() / "boot-session"), "BOOT-1");

    // A log of its own, so the first engine's lines can neither satisfy nor spoil the check on the
    // second start.
    tallowick::testing::RecordingLog second;
    EngineOptions options;
    options.platform.clock = &clock;
    // The same identifier the first start just wrote, so this start finds a boot session it
    // already knows.
    options.platform.bootSessionUUID = [] { return std::string("BOOT-1"); };
    options.log = &second.log();
    auto again = Engine::create(context.get_executor(), paths, options);
    run(again->start());
    EXPECT_FALSE(second.contains("NOTICE New boot session detected"));
}

// The list of every workflow leaves out their run histories, and what its
// rows take is what limits it: beyond that it is an error naming the limit,
// and one workflow, history and all, can still be asked for.
TEST_F(EngineTest, TheStatusListLeavesOutHistoriesAndIsLimitedByWhatItsRowsTake)
{
    // Workflow b gets a run history of 50 entries, which the single-workflow reply below must
    // still carry.
    const WorkflowState full = test::stateWithFullHistory("b", "d", Date{800000000});
    StateStore(paths.state()).save(full);
    // Room for the rows of a and b as the list carries them, not for c's.
    auto listedBytes = [](WorkflowState state) {
        // Each row is sized the way the list carries it, through listedStatusRow, so the budget is
        // built from listed bytes and not from full states.
        WorkflowStatusInfo row{state.workflowID, true, std::move(state), 0, std::nullopt, std::nullopt, "pending"};
        return statusReplyBytes(listedStatusRow(std::move(row))) + 1;
    };
    EngineOptions limited = options();
    // The budget holds the rows of a and b but only half of c's, so a list of all three overflows
    // it while a list of a and b fits.
    limited.statusListBytes = listedBytes(WorkflowState("a", 1)) + listedBytes(full) +
                              listedBytes(WorkflowState("c", 1)) / 2;
    // The engine is rebuilt with the smaller budget, and the document is configured only after
    // that, onto this engine.
    engine = Engine::create(context.get_executor(), paths, limited);
    configureDocument(R"({"Dialogs": {"ID": "d", "Title": "T"},
        "Workflows": [{"ID": "a", "DialogID": "d"}, {"ID": "b", "DialogID": "d"}, {"ID": "c", "DialogID": "d"}]})");

    // No ID asks for every workflow, so the three rows are measured against the budget and the
    // reply is the error.
    const DaemonResponse all = run(engine->statusReply(std::nullopt));
    ASSERT_TRUE(all.as<DaemonResponse::Error>());
    EXPECT_EQ(all.as<DaemonResponse::Error>()->code, 1);
    EXPECT_EQ(all.as<DaemonResponse::Error>()->message,
              "Too many workflows for one status reply: 3 (their rows take more than the 1 MiB one reply "
              "carries); ask for one workflow by its ID");
    // Asking for b by its ID still returns the row with its 50 history entries, although the
    // budget refuses the full list.
    const DaemonResponse one = run(engine->statusReply(std::string("b")));
    ASSERT_TRUE(one.as<DaemonResponse::Status>());
    ASSERT_EQ(one.as<DaemonResponse::Status>()->workflows.size(), 1u);
    EXPECT_EQ(one.as<DaemonResponse::Status>()->workflows[0].workflowID, "b");
    EXPECT_EQ(one.as<DaemonResponse::Status>()->workflows[0].state.history.size(), 50u);

    // Written as b then a; the reply below comes back as a then b, so the listed order here is not
    // the document's order.
    configureDocument(R"({"Dialogs": {"ID": "d", "Title": "T"},
        "Workflows": [{"ID": "b", "DialogID": "d"}, {"ID": "a", "DialogID": "d"}]})");
    const DaemonResponse two = run(engine->statusReply(std::nullopt));
    ASSERT_TRUE(two.as<DaemonResponse::Status>());
    std::vector<std::string> ids;
    for (const WorkflowStatusInfo& listed : two.as<DaemonResponse::Status>()->workflows) {
        ids.push_back(listed.workflowID);
        EXPECT_TRUE(listed.state.history.empty()) << listed.workflowID;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    // The run count survives in the listed row even though its history was left out.
    EXPECT_EQ(two.as<DaemonResponse::Status>()->workflows[1].state.runs, 50);
}

// Status lists asked for while one is being built share it: one build, and
// the same bytes for each; one asked for afterwards is built anew.
TEST_F(EngineTest, StatusListsAskedForAtOnceShareOneBuild)
{
    configureDocument(R"({"Dialogs": {"ID": "d", "Title": "T"},
        "Workflows": [{"ID": "a", "DialogID": "d"}, {"ID": "b", "DialogID": "d"}, {"ID": "c", "DialogID": "d"}]})");
    // The engine is held by value so the coroutine keeps it alive; `into` refers to locals that
    // outlive the drive below.
    auto ask = [](std::shared_ptr<Engine> engine, SharedPayload& into) -> asio::awaitable<void> {
        into = co_await engine->statusListReply();
    };
    SharedPayload first;
    SharedPayload second;
    // Both requests are spawned before the loop runs, so the second one arrives while the first
    // build is still under way.
    asio::co_spawn(context, ask(engine, first), asio::detached);
    asio::co_spawn(context, ask(engine, second), asio::detached);
    ASSERT_TRUE(drive([&] { return first && second; }));
    // SharedPayload values are compared here as handles, so equality means both callers hold the
    // very same reply.
    EXPECT_EQ(first, second) << "one reply, held by both";
    EXPECT_EQ(engine->statusListBuilds(), 1u);
    const DaemonResponse listed = XPCCodec::decode<DaemonResponse>(*first);
    ASSERT_TRUE(listed.as<DaemonResponse::Status>()) << *first;
    EXPECT_EQ(listed.as<DaemonResponse::Status>()->workflows.size(), 3u);
    // The shared bytes equal what replyPayload writes for the ordinary full status reply.
    EXPECT_EQ(*first, replyPayload(run(engine->statusReply(std::nullopt)))) << "as the whole reply is written";

    // Once the first build has finished, a new request gets a fresh payload: a different handle
    // with equal contents, and the build count goes up.
    const SharedPayload later = run(engine->statusListReply());
    EXPECT_NE(later, first);
    EXPECT_EQ(*later, *first);
    EXPECT_EQ(engine->statusListBuilds(), 2u);
}

// A reply a frame cannot carry would reach nobody; it becomes an error that
// names the limit.
TEST(XPCServerReplies, AReplyTooLargeForAFrameBecomesAnErrorNamingTheLimit)
{
    // A small reply whose encoded size sets the limits tried below.
    const DaemonResponse pong(DaemonResponse::Pong{1, "0.1.4"});
    const std::string payload = replyPayload(pong);
    EXPECT_EQ(payload, XPCCodec::encode(pong));
    // A limit equal to the encoded size lets the reply through unchanged; one byte less turns it
    // into an error that can still be decoded.
    EXPECT_EQ(replyPayload(pong, payload.size()), payload);
    const DaemonResponse refused = XPCCodec::decode<DaemonResponse>(replyPayload(pong, payload.size() - 1));
    ASSERT_TRUE(refused.as<DaemonResponse::Error>());
    EXPECT_EQ(refused.as<DaemonResponse::Error>()->code, 1);
    EXPECT_EQ(refused.as<DaemonResponse::Error>()->message, "Reply too large: 1 MiB (at most 16 MiB)");
}

// The tick comes 5 s after start and every 30 s after; the configuration
// poll every 10 s, calling back only for a product-domain change.
TEST_F(EngineTest, TickAndPollRunOnTheClock)
{
    // A hub with no trigger sources, so only the periodic tick can fire; start(30) sets the 30 s
    // period.
    TriggerHub hub(context.get_executor(), clock, TriggerSources::none());
    int ticks = 0;
    hub.onTick = [&] { ++ticks; };
    hub.start(30);
    ConfigWatcher watcher(context.get_executor(), clock, paths, [] { return std::optional<ConsoleUser>(); });
    int changes = 0;
    watcher.onChange = [&] { ++changes; };
    watcher.start(10);
    // Both timers must be armed before the clock moves, or an advance could pass their deadlines
    // before they exist.
    ASSERT_TRUE(drive([&] { return clock.pendingTimers() == 2; }));

    // At 4.9 s the first tick, due at 5 s, must not have fired; a zero bound only runs what is
    // already due.
    clock.advance(4.9);
    drive([] { return false; }, std::chrono::seconds(0));
    EXPECT_EQ(ticks, 0);
    clock.advance(0.1);
    ASSERT_TRUE(drive([&] { return ticks == 1; }));

    // A file from another domain: the poll at t = 10 must ignore it.
    std::ofstream(paths.managedPreferences / "com.example.other.plist") << "x";
    clock.advance(5);  // t = 10: first poll, nothing of ours changed
    drive([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(changes, 0);
    // A product-domain file appears, so the poll at t = 20 reports one change.
    std::ofstream(paths.managedPreferences / "com.copperfen.Tallowick.extra.json") << "{}";
    clock.advance(10);  // t = 20
    ASSERT_TRUE(drive([&] { return changes == 1; }));
    // 35 s is 5 s plus one 30 s period, so this is the second tick; the poll at t = 30 sees no new
    // change.
    clock.advance(15);  // t = 35: the second tick, a poll without change
    ASSERT_TRUE(drive([&] { return ticks == 2; }));
    drive([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(changes, 1);
    // Removing the product file is a change too, caught by the next poll.
    fs::remove(paths.managedPreferences / "com.copperfen.Tallowick.extra.json");
    clock.advance(10);
    ASSERT_TRUE(drive([&] { return changes == 2; }));
}

// With a thread for the polls, as in the daemon, the folders are read there
// and only a change reaches the engine's loop.
TEST_F(EngineTest, APollOnItsOwnThreadCallsBackOnlyForAChange)
{
    // A separate loop on its own thread stands for the daemon's poll thread; the work guard keeps
    // run() from returning while it has nothing to do.
    asio::io_context polls(1);
    auto pollWork = asio::make_work_guard(polls);
    std::thread pollThread([&] { polls.run(); });
    // What the poll thread was given is done, and what it posted back ran.
    auto flushPolls = [&] {
        bool flushed = false;
        // A round trip through both loops: the marker is set on the engine's loop only after the
        // poll thread has reached this handler.
        asio::post(polls, [&] { asio::post(context, [&] { flushed = true; }); });
        return drive([&] { return flushed; });
    };
    {
        // The watcher lives in an inner scope, so it is destroyed while the poll thread is still
        // running.
        ConfigWatcher watcher(context.get_executor(), clock, paths, [] { return std::optional<ConsoleUser>(); },
                              polls.get_executor());
        int changes = 0;
        watcher.onChange = [&] { ++changes; };
        watcher.start(10);

        std::ofstream(paths.managedPreferences / "com.example.other.plist") << "x";
        clock.advance(10);
        ASSERT_TRUE(flushPolls());
        EXPECT_EQ(changes, 0) << "only product-domain files count";
        std::ofstream(paths.managedPreferences / "com.copperfen.Tallowick.extra.json") << "{}";
        clock.advance(10);
        ASSERT_TRUE(flushPolls());
        EXPECT_EQ(changes, 1);
        clock.advance(10);
        ASSERT_TRUE(flushPolls());
        EXPECT_EQ(changes, 1) << "a poll without change calls nothing";
    }
    // The poll loop stops only after the watcher is gone; joining is required before the
    // std::thread is destroyed.
    polls.stop();
    pollThread.join();
}

// One policy at a time: a second one checks every 2 s on the clock.
TEST_F(EngineTest, PoliciesRunOneAfterTheOtherUnderTheLock)
{
    const fs::path jamf = folder.write("jamf", "#!/bin/sh\necho \"ran $3\"\n", 0755);
    folder.write("data/ManagedPreferences/com.copperfen.Tallowick.plist",
                 toPlist(parseJSON("{\"Settings\": {\"JamfBinaryPath\": \"" + jamf.string() + "\"}}"),
                         PlistFormat::xml));
    // The settings only take effect after a reload, which the assertion below confirms.
    run(engine->reloadConfig("requested"));
    ASSERT_EQ(engine->config()->settings.jamfBinaryPath, jamf.string());

    std::vector<std::int32_t> statuses;
    auto policy = [&](std::string event) -> asio::awaitable<void> {
        statuses.push_back(co_await engine->runPolicyLocked(event, std::nullopt, std::nullopt));
    };
    // Both policy runs start together; the handler ignores any exception so a failure shows up as
    // a missing status.
    asio::co_spawn(context, policy("one"), [](std::exception_ptr) {});
    asio::co_spawn(context, policy("two"), [](std::exception_ptr) {});
    ASSERT_TRUE(drive([&] { return statuses.size() == 1; }));
    // A second of real time with the manual clock held still: the waiting policy must not move
    // without the clock.
    drive([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(statuses.size(), 1u) << "the second policy waits for the clock";
    EXPECT_TRUE(log.contains("INFO jamf policy -event one exited 0"));
    EXPECT_FALSE(log.contains("INFO jamf policy -event two"));
    // Two seconds on the clock reach the next check of the lock, and the second policy runs.
    clock.advance(2);
    ASSERT_TRUE(drive([&] { return statuses.size() == 2; }));
    EXPECT_TRUE(log.contains("INFO jamf policy -event two exited 0"));
}

// The doctor passes the policy program only where a policy run could start
// it: an executable regular file, not a folder that merely may be entered.
TEST_F(EngineTest, TheDoctorWantsAnExecutableFileAsThePolicyProgram)
{
    const fs::path program = folder.write("jamf", "#!/bin/sh\n", 0755);
    const fs::path plain = folder.write("notes", "text\n", 0644);
    fs::create_directories(folder.path() / "tools");
    const struct {
        fs::path path;
        bool ok;
    } cases[] = {{program, true}, {plain, false}, {folder.path() / "tools", false}, {folder.path() / "none", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        configureDocument(R"({"Settings": {"JamfBinaryPath": ")" + c.path.string() + R"("},
            "Dialogs": [{"ID": "d", "Title": "t", "Buttons": [{"ID": "b", "Label": "B",
                         "Actions": [{"Type": "JamfPolicy", "Event": "x"}]}]}]})");
        // Each case reloads the document, then looks for the one row named "Jamf binary", whose
        // detail echoes the configured path.
        const std::vector<DoctorCheck> checks = run(engine->doctor());
        const auto row = std::find_if(checks.begin(), checks.end(), [](const DoctorCheck& check) {
            return check.name == "Jamf binary";
        });
        ASSERT_NE(row, checks.end());
        EXPECT_EQ(row->ok, c.ok);
        EXPECT_EQ(row->detail, c.path.string());
    }
}

TEST_F(EngineTest, UserLanesGoToTheConsoleUsersLatestAgent)
{
    // Each agent gets a real socket pair and a hello naming its uid and session kind; `at` is the
    // date it connected, which decides which agent counts as the latest.
    auto link = [&](std::uint32_t uid, SessionKind kind, double at) {
        asio::local::stream_protocol::socket mine(context), theirs(context);
        asio::local::connect_pair(mine, theirs);
        AgentHello hello;
        hello.uid = uid;
        hello.session = kind;
        return std::make_shared<AgentLink>(randomUUID(), Connection::adopt(std::move(mine), std::nullopt), hello,
                                           Date{at});
    };
    const auto early = link(1001, SessionKind::aqua, 10);
    const auto late = link(1001, SessionKind::aqua, 20);
    const auto other = link(1002, SessionKind::aqua, 30);
    const auto greeter = link(0, SessionKind::loginwindow, 5);
    for (const auto& agent : {early, late, other, greeter})
        run(engine->registerAgent(agent, std::to_string(agent->hello().uid) + "-s"));

    const std::optional<ConsoleUser> alice = ConsoleUser{"alice", 1001, 1001};
    // For the console user the user and banner lanes pick the most recently connected agent (20
    // beats 10); the login window lane picks the greeter, and with no console user the user lane
    // has no agent.
    EXPECT_EQ(engine->agentFor(Lane::user, alice), late);
    EXPECT_EQ(engine->agentFor(Lane::banner, alice), late);
    EXPECT_EQ(engine->agentFor(Lane::loginwindow, alice), greeter);
    EXPECT_EQ(engine->agentFor(Lane::user, std::nullopt), nullptr);
    // With the latest agent gone, the earlier agent of the same user takes the lane.
    engine->unregister(late->id());
    EXPECT_EQ(engine->agentFor(Lane::user, alice), early);
    EXPECT_TRUE(log.contains("INFO Agent disconnected: aqua uid=1001"));
    // Unregistering an ID that is already gone changes nothing: the other three agents remain.
    engine->unregister(late->id());  // a second time changes nothing
    EXPECT_EQ(engine->agents().size(), 3u);
}

TEST(PeerService, OnlyRootOrAGreeterSessionServesTheLoginWindow)
{
    struct Case {
        std::uint32_t uid;
        std::optional<SeatSession> session;
        bool allowed;
    };
    // Root is allowed with or without a session; any other uid only with a greeter session that
    // belongs to that same uid.
    const Case cases[] = {
        {0, std::nullopt, true},
        {1001, std::nullopt, false},
        {1001, SeatSession{"3", 1001, "user"}, false},
        {1001, SeatSession{"c1", 1001, "greeter"}, true},
        {1001, SeatSession{"c1", 1002, "greeter"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeerService::mayServeLoginWindow(Caller{c.uid, 77}, c.session), c.allowed) << c.uid;
}

// The first 200 results evict nothing; the 201st evicts the oldest, run-0, and that ID is returned
// so the caller knows what was dropped.
TEST(FinishedResults, KeepsTheLatestTwoHundred)
{
    FinishedResults finished;
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(finished.remember("run-" + std::to_string(i), RunResult{}));
    EXPECT_EQ(finished.remember("run-200", RunResult{}), std::optional<std::string>("run-0"));
    EXPECT_EQ(finished.results.size(), 200u);
    EXPECT_FALSE(finished.find("run-0"));
    EXPECT_TRUE(finished.find("run-200"));
}

}  // namespace
