// The real daemon killed with SIGKILL at random points (seeded, so a
// failure can be replayed with TALLOWICK_CRASH_SEED) while it loads its
// configuration, fires the boot trigger, considers and queues workflows,
// writes the status report, and presents and finishes runs on an agent that
// answers at once. After every kill each file it keeps must be whole: the
// state files parse, the runs kept across restarts read, the boot-session
// file holds one identifier, the status report parses; and no run is ever
// presented twice (each start is a new boot, whose daemon drops the runs
// of the one before).

#include "DaemonEndToEndSupport.hpp"

#include "tallowickd/RunStore.hpp"

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/WorkflowState.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace tallowick;
using tallowick::test::DaemonHarness;

namespace {

namespace fs = std::filesystem;

constexpr int kills = 200;
// Every this many kills of a folder the daemon starts fully and an agent
// takes part.
constexpr int withAgentEvery = 50;

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string preferences()
{
    std::string json = R"({"Dialogs": [{"ID": "d", "Title": "Restart", "Buttons": [{"ID": "ok", "Label": "OK"}]}],)"
                       R"( "Workflows": [)";
    for (int i = 0; i < 20; ++i)
        json += (i ? "," : "") + std::string(R"({"ID": "w)") + std::to_string(i) +
                R"(", "DialogID": "d", "Triggers": ["boot", "login", {"Type": "schedule", "Interval": 60}],
                   "Completion": {"ButtonIDs": ["ok"]}})";
    return toPlist(parseJSON(json + "]}"), PlistFormat::xml);
}

// What is wrong with the files the daemon keeps, or nothing.
std::string tornFiles(const DaemonHarness& daemon, const std::set<std::string>& bootIDs)
{
    std::string problems;
    const fs::path state = daemon.dataRoot() / "State";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(state, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("."))
            continue;  // a temporary file the kill left; never read
        if (name == "Runs") {
            // The runs kept across restarts: every run's file reads whole,
            // with its answer's file when there is one.
            for (const fs::directory_entry& run : fs::directory_iterator(entry.path(), error)) {
                const std::string file = run.path().filename().string();
                if (file.starts_with(".") || file.ends_with(".answer.json"))
                    continue;
                const std::string runID = file.substr(0, file.size() - std::string(".json").size());
                const fs::path answer = entry.path() / (runID + ".answer.json");
                std::optional<std::string> answerBytes;
                if (fs::exists(answer))
                    answerBytes = readFile(answer);
                try {
                    (void)decodeKeptRun(readFile(run.path()), answerBytes, runID);
                } catch (const std::exception& failure) {
                    problems += "Runs/" + file + ": " + failure.what() + "\n";
                }
            }
            continue;
        }
        const std::string bytes = readFile(entry.path());
        if (name == "boot-session") {
            if (!bootIDs.contains(bytes))
                problems += "boot-session holds '" + bytes + "'\n";
            continue;
        }
        try {
            const Value root = parseJSON(bytes);
            (void)readWorkflowState(Reader(root));
        } catch (const std::exception& failure) {
            problems += name + ": " + failure.what() + "\n";
        }
    }
    const fs::path report = daemon.dataRoot() / "status.plist";
    if (fs::exists(report)) {
        try {
            (void)parsePlist(readFile(report));
        } catch (const std::exception& failure) {
            problems += std::string("status.plist: ") + failure.what() + "\n";
        }
    }
    return problems;
}

void recordPresented(const std::string& line, std::multiset<std::string>& presented)
{
    const std::size_t at = line.find("\"id\":\"");
    if (at != std::string::npos)
        presented.insert(line.substr(at + 6, 36));
}

// The run identifiers of the present requests an agent printed so far.
void collectPresented(test::TestPeer& agent, std::multiset<std::string>& presented)
{
    while (const std::optional<std::string> line = agent.waitFor("request present ", std::chrono::milliseconds(100)))
        recordPresented(*line, presented);
}

// One daemon folder killed `kills` times; what went wrong, or nothing.
std::string killRepeatedly(unsigned seed, int kills, std::multiset<std::string>& presented)
{
    std::mt19937 random(seed);
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", preferences());
    RunResult pressed;
    pressed.runID = "answer";
    pressed.dialogID = "d";
    pressed.outcome = RunOutcome::button;
    pressed.button = "ok";
    const std::string answer = "present=" + XPCCodec::encode(AgentResponse(AgentResponse::Result{pressed}));

    std::set<std::string> bootIDs;
    for (int kill = 0; kill < kills; ++kill) {
        // A new boot every time: each start fires the boot trigger.
        const std::string bootID = "boot-" + std::to_string(kill);
        daemon.setBootID(bootID);
        bootIDs.insert(bootID);
        if (kill % withAgentEvery == withAgentEvery - 1) {
            daemon.start();
            AgentHello hello;
            hello.session = SessionKind::aqua;
            hello.auditSession = "1001-" + std::to_string(kill);
            auto agent = daemon.agent(hello, 1001, {answer});
            // Killed while the answered runs are being finished and the
            // next ones considered and presented.
            const std::optional<std::string> first = agent->waitFor("request present ");
            if (!first)
                return "kill " + std::to_string(kill) + ": the agent was never asked to present";
            recordPresented(*first, presented);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
            daemon.stop(SIGKILL);
            collectPresented(*agent, presented);
            agent->close();
        } else {
            daemon.launchOnly();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(random)));
            daemon.stop(SIGKILL);
        }
        const std::string problems = tornFiles(daemon, bootIDs);
        if (!problems.empty())
            return "after kill " + std::to_string(kill) + ":\n" + problems;
    }
    return "";
}

// Four daemon folders side by side, 50 kills each, so the 200 kills take
// seconds rather than a minute.
TEST(CrashConsistencyEndToEnd, KillsAtRandomPointsLeaveEveryFileWholeAndPresentNoRunTwice)
{
    REQUIRE_HARNESS();
    const char* given = std::getenv("TALLOWICK_CRASH_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20261214u;
    SCOPED_TRACE("TALLOWICK_CRASH_SEED=" + std::to_string(seed));
    constexpr int lanes = 4;
    std::vector<std::string> problems(lanes);
    std::vector<std::multiset<std::string>> presented(lanes);
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; ++lane)
        threads.emplace_back([&, lane] {
            try {
                problems[lane] = killRepeatedly(seed + static_cast<unsigned>(lane), kills / lanes, presented[lane]);
            } catch (const std::exception& failure) {
                problems[lane] = failure.what();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::multiset<std::string> all;
    for (int lane = 0; lane < lanes; ++lane) {
        EXPECT_EQ(problems[lane], "") << "folder " << lane << " (seed " << seed + lane << ")";
        all.insert(presented[lane].begin(), presented[lane].end());
    }
    EXPECT_FALSE(all.empty()) << "no agent was ever asked to present";
    for (const std::string& runID : all)
        EXPECT_EQ(all.count(runID), 1u) << runID << " presented more than once";
}

} // namespace
