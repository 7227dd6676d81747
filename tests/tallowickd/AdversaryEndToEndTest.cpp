// The real daemon against the seeded adversary (Support/Adversary.hpp):
// every kind of local user doing everything the protocol has, in every bad
// manner, for a while. Throughout, every sample of the daemon's accounting
// stays within its bounds (charges, and the heap above rest that no charge
// covers), root's pings are answered, and so is a user in a session who
// behaves (dave: pings, and his agent's hello now and then). Among them
// the witness (Adversary.hpp) moves the console among its users and alice,
// shows dialogs as root and as its users, and answers them: now at once,
// now slowly, now only once the dialog comes back after a switch, with
// answers of up to a MiB and forms of 150 fields; every answer must reach
// its caller, and no user read another's. Once every adversary has gone
// and the queue is emptied, every place and charge comes back.
//
// Every seed of tests/fixtures/adversary-seeds.txt runs here, briefly: the
// first is the run every build makes, the others seeds that once failed.
// The long run is one command, scripts/adversary.sh (a release build, many
// seeds, minutes each, the targets of a release build too), which sets:
//   TALLOWICK_ADVERSARY_SEEDS    "FIRST:COUNT" or "A,B,C"
//   TALLOWICK_ADVERSARY_SECONDS  how long each seed runs
//   TALLOWICK_ADVERSARY_TARGETS  "1": the targets of a release build too:
//                                root's slowest ping under 250 ms, the
//                                behaving user's slowest exchange under 2 s,
//                                resident memory at most 300 MB above rest
//   TALLOWICK_ADVERSARY_FAILED   a file each failing seed is added to

#include "DaemonEndToEndSupport.hpp"

#include "Support/AccountingWatch.hpp"
#include "Support/Adversary.hpp"
#include "Support/ByteSizes.hpp"
#include "Support/HostileCase.hpp"
#include "Support/TimedExchanges.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

using namespace tallowick;
using namespace std::chrono_literals;
using tallowick::test::DaemonHarness;

namespace {

struct Seed {
    std::uint64_t seed = 0;
    int seconds = 20;
};

// Named in test lists by what it is (the default prints its bytes).
void PrintTo(const Seed& seed, std::ostream* out)
{
    *out << "seed " << seed.seed << ", " << seed.seconds << " s";
}

// "SEED [SECONDS] [# why]" a line; "#" lines are notes.
std::vector<Seed> savedSeeds()
{
    std::vector<Seed> seeds;
    std::ifstream file(std::string(TALLOWICK_FIXTURES) + "/adversary-seeds.txt");
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        Seed seed;
        if (!(words >> seed.seed))
            continue;
        words >> seed.seconds;
        seeds.push_back(seed);
    }
    return seeds;
}

// An exchange that a busy two-core machine running the sanitizers answers
// within a second or two; past this it is not coming.
constexpr auto answerLimit = 20s;
constexpr int workflows = 20;
using tallowick::test::mebibyte;

std::string configuration()
{
    std::string json = test::manualWorkflowsDocument(workflows);
    json.insert(json.rfind(']'), R"(,{"ID":"atLogin","DialogID":"d","Triggers":["login"]})");
    return toPlist(parseJSON(json), PlistFormat::xml);
}

std::string helloPayload()
{
    AgentHello hello;
    hello.session = SessionKind::aqua;
    return XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello}));
}

std::string describe(const test::Pinger::Figures& figures)
{
    char text[160];
    std::snprintf(text, sizeof text, "%d answered, median %.1f ms, slowest %.1f ms, %d unanswered, %d refused",
                  figures.answered, figures.medianMilliseconds, figures.slowestMilliseconds, figures.unanswered,
                  figures.refused);
    return text;
}

void expectServed(const test::Pinger::Figures& figures, const std::string& who, bool targets, double slowest)
{
    EXPECT_GT(figures.answered, 0) << who;
    EXPECT_EQ(figures.unanswered + figures.refused, 0) << who << ": " << ::testing::PrintToString(figures.notes);
    if (targets) {
        EXPECT_LT(figures.slowestMilliseconds, slowest) << who << ": " << ::testing::PrintToString(figures.notes);
    }
}

// Failures of the test under way so far.
int failures()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int count = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        count += result->GetTestPartResult(i).failed();
    return count;
}

// One seed against a daemon of its own; true when every check held.
bool runAdversary(Seed seed, bool targets)
{
    SCOPED_TRACE("adversary seed " + std::to_string(seed.seed) + ", " + std::to_string(seed.seconds) + " s");
    const int failuresBefore = failures();
    // Two users of the witness, each with a graphical session of their own
    // that no adversary acts in; the console goes among them and alice.
    constexpr unsigned witnesses[] = {1005, 1006};
    test::DaemonHarnessOptions harness = test::hostileCaseOptions(test::smallQuarantine());
    for (const unsigned uid : witnesses)
        harness.remoteSessions.push_back(test::RemoteSession{"c" + std::to_string(uid), uid});
    DaemonHarness daemon(harness);
    daemon.writePreferences("com.copperfen.Tallowick.plist", configuration());
    daemon.start();
    EXPECT_TRUE(daemon.waitForLog("Configuration loaded (startup)"));
    const std::string socket = daemon.socketPath().string();

    test::AdversaryOptions options;
    options.socket = daemon.socketPath();
    options.seed = seed.seed;
    options.length = std::chrono::seconds(seed.seconds);
    options.sessionUsers = {test::consoleUID, test::remoteUID};
    options.sessionlessUsers = {test::sessionlessUID};
    for (int i = 0; i < workflows; ++i)
        options.workflowIDs.push_back("w" + std::to_string(i));
    options.workflowIDs.push_back("atLogin");
    {
        test::AccountingWatch watch(daemon);
        test::Pinger root(socket, 0, 100ms, answerLimit);
        test::Pinger dave(socket, test::otherRemoteUID, 200ms, answerLimit);
        test::Pinger davesAgent(socket, test::otherRemoteUID, 1s, answerLimit, helloPayload(), "helloAck");
        std::string summary;
        test::WitnessOptions seen;
        seen.socket = daemon.socketPath();
        seen.seed = seed.seed;
        seen.users.assign(std::begin(witnesses), std::end(witnesses));
        seen.otherConsoleUsers = {test::consoleUID};
        seen.putAtConsole = [&daemon](unsigned uid) {
            daemon.setConsole(test::ConsoleSession{uid == test::consoleUID ? "2" : "s" + std::to_string(uid), uid});
        };
        test::Witness witness(seen);
        {
            test::Adversary adversary(options);
            adversary.join();
            summary = adversary.summary();
        }
        // Every answer the witness's people gave reached its caller.
        witness.finish(90s, test::consoleUID);
        for (const std::string& fault : witness.faults())
            ADD_FAILURE() << fault;
        summary += "\n[ figures  ] " + witness.summary();
        // Every adversary has gone.
        EXPECT_TRUE(test::exchangeAs(0, socket, R"({"ping":{}})", answerLimit).says("pong")) << "root";
        EXPECT_TRUE(test::exchangeAs(test::otherRemoteUID, socket, R"({"ping":{}})", answerLimit).says("pong"))
            << "a user in a session";
        root.stop();
        dave.stop();
        davesAgent.stop();
        std::string why;
        EXPECT_TRUE(test::drainQueue(daemon, 90s, &why)) << why;
        // What stays: the results kept of the answers the adversary's
        // agents gave (AdversaryOptions::largestAnswerField).
        const std::size_t kept =
            test::keptResultsAtMost + 200 * 6 * (options.largestAnswerField + 1024) + witness.keptAtMost();
        std::string last;
        EXPECT_TRUE(test::waitForRest(daemon, kept, 45s, &last)) << "not back at rest once the adversary had gone: "
                                                                 << last;
        watch.stop();

        const test::AccountingWatch::Figures held = watch.figures();
        std::printf("[ figures  ] %s\n[ figures  ] RSS %.1f MiB above rest at most; heap uncovered at most %s; "
                    "charged at most %.1f MiB; %d samples\n[ figures  ] root: %s\n[ figures  ] dave's pings: %s\n"
                    "[ figures  ] dave's hellos: %s\n",
                    summary.c_str(), held.aboveRestMiB(),
                    held.heapMeasured ? (std::to_string(held.mostUncovered / mebibyte) + " MiB").c_str()
                                      : "not reported",
                    static_cast<double>(held.mostCharged) / mebibyte, held.samples, describe(root.figures()).c_str(),
                    describe(dave.figures()).c_str(), describe(davesAgent.figures()).c_str());
        expectServed(root.figures(), "root", targets, 250);
        expectServed(dave.figures(), "dave's pings", targets, 2000);
        expectServed(davesAgent.figures(), "dave's hellos", targets, 2000);
        if (targets) {
            EXPECT_LE(held.aboveRestMiB() * mebibyte, 300e6) << "resident memory above rest";
        }
        EXPECT_EQ(held.missed, 0) << "accounting lines that did not come";
        // What agents relayed neither pushed the daemon's own lines out of
        // its log nor dated itself.
        const test::LogFiles files = test::readLogFiles(daemon);
        EXPECT_TRUE(files.startLine) << "the daemon's start-up line is gone from its log";
        EXPECT_TRUE(files.misdated.empty()) << "lines of the log carry an agent's date: "
                                            << ::testing::PrintToString(files.misdated);
        for (const std::string& fault : held.faults)
            ADD_FAILURE() << fault;
    }
    if (failures() != failuresBefore)
        std::printf("[ daemon   ] its last lines:%s\n", test::lastLogLines(daemon, 150).c_str());
    EXPECT_EQ(daemon.stop(), 0);
    return failures() == failuresBefore;
}

class SavedSeeds : public ::testing::TestWithParam<Seed> {};

TEST_P(SavedSeeds, TheDaemonServesRootAndABehavingUserAndEverythingComesBack)
{
    REQUIRE_HARNESS();
    runAdversary(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(AdversaryEndToEnd, SavedSeeds, ::testing::ValuesIn(savedSeeds()),
                         [](const ::testing::TestParamInfo<Seed>& info) { return "seed" + std::to_string(info.param.seed); });

// The long run: seeds from the environment (scripts/adversary.sh).
TEST(AdversaryEndToEnd, LongRun)
{
    const char* seeds = std::getenv("TALLOWICK_ADVERSARY_SEEDS");
    if (!seeds || !*seeds)
        GTEST_SKIP() << "TALLOWICK_ADVERSARY_SEEDS is not set (scripts/adversary.sh sets it)";
    REQUIRE_HARNESS();
    const char* seconds = std::getenv("TALLOWICK_ADVERSARY_SECONDS");
    const char* targets = std::getenv("TALLOWICK_ADVERSARY_TARGETS");
    const char* failed = std::getenv("TALLOWICK_ADVERSARY_FAILED");
    std::vector<std::uint64_t> list;
    const std::string text = seeds;
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        const std::uint64_t first = std::stoull(text.substr(0, colon));
        for (std::uint64_t i = 0, count = std::stoull(text.substr(colon + 1)); i < count; ++i)
            list.push_back(first + i);
    } else {
        std::istringstream parts(text);
        for (std::string part; std::getline(parts, part, ',');)
            list.push_back(std::stoull(part));
    }
    for (const std::uint64_t seed : list) {
        const Seed one{seed, seconds ? std::atoi(seconds) : 120};
        if (!runAdversary(one, targets && std::string(targets) == "1") && failed) {
            std::ofstream(failed, std::ios::app) << one.seed << " " << one.seconds << "\n";
        }
    }
}

} // namespace
