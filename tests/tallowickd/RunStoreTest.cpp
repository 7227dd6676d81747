// The files of the runs the daemon keeps across its restarts: what they
// hold and what they never hold (a secret), that a change always lands in
// the order asked for, and that a restart reads back nothing it would not
// have written: damaged files are named, removed and skipped.

#include "tallowickd/RunStore.hpp"

#include "Support/TempDirectory.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

using namespace tallowick;

namespace {

namespace fs = std::filesystem;

QueuedRun oneOffRun(std::string id)
{
    Dialog dialog("d", LocalizedText("Sign in"));
    dialog.fields = {Field("user", FieldType::text, LocalizedText("User")),
                     Field("password", FieldType::secure, LocalizedText("Password"))};
    return QueuedRun(std::move(id), std::move(dialog), std::nullopt, 0, std::nullopt, Date{1000}, 1001, true);
}

RunResult answerToRun(const std::string& runID)
{
    RunResult result;
    result.runID = runID;
    result.dialogID = "d";
    result.outcome = RunOutcome::button;
    result.button = "ok";
    result.fields = {{"user", "ada"}, {"password", "hunter2"}};
    return result;
}

std::string readRunFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RunStoreTest : public ::testing::Test {
protected:
    ~RunStoreTest() override
    {
        // Pool work resumes on this loop: it runs until all of it is back.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((blockingWorkUnderWay() > 0 || context.poll() > 0) && std::chrono::steady_clock::now() < end) {
            context.restart();
            context.run_for(std::chrono::milliseconds(2));
        }
    }
    // Runs the loop until the store has done every change asked for and
    // nothing is left to run.
    void settle()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            context.restart();
            const bool ran = context.poll() > 0;
            if (!ran && store->pending() == 0 && blockingWorkUnderWay() == 0)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            context.run_for(std::chrono::milliseconds(2));
        }
    }
    RunStore::Restored restore(const std::string& boot = "BOOT") { return RunStore::restore(folder(), boot); }
    fs::path folder() const { return directory.path() / "Runs"; }

    test::TempDirectory directory{"tallowick-runs"};
    asio::io_context context{1};
    std::shared_ptr<RunStore> store = RunStore::create(context.get_executor(), folder());
};

TEST_F(RunStoreTest, ARunComesBackWithItsOwnerAndItsAnswerWithoutSecrets)
{
    const std::string runID = randomUUID();
    const QueuedRun run = oneOffRun(runID);
    asio::co_spawn(context, store->write(runID, encodeKeptRun(run, 1001, "BOOT")), [](std::exception_ptr, std::string) {});
    asio::co_spawn(context, store->answer(runID, KeptRun::Phase::answered, withoutSecrets(answerToRun(runID), run.dialog)),
                   [](std::exception_ptr, std::string) {});
    settle();

    struct stat status {};
    ASSERT_EQ(::stat(folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << "the folder is root's alone";
    ASSERT_EQ(::stat((folder() / (runID + ".json")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string answerFile = readRunFile(folder() / (runID + ".answer.json"));
    EXPECT_EQ(answerFile.find("hunter2"), std::string::npos) << answerFile;
    EXPECT_NE(answerFile.find("ada"), std::string::npos) << answerFile;

    const RunStore::Restored restored = restore();
    EXPECT_TRUE(restored.problems.empty());
    ASSERT_EQ(restored.runs.size(), 1u);
    const KeptRun& kept = restored.runs.front();
    EXPECT_EQ(kept.run, run);
    EXPECT_EQ(kept.owner, 1001u);
    EXPECT_EQ(kept.phase, KeptRun::Phase::answered);
    ASSERT_TRUE(kept.result);
    EXPECT_EQ(kept.result->fields, (std::map<std::string, std::string>{{"user", "ada"}}));
    EXPECT_EQ(kept.bootSession, "BOOT");
}

// A run is written, answered, then forgotten, asked for in that order on
// the engine's thread without waiting between: whatever the pool does,
// the last change wins, and nothing of the run is left.
// Fifty runs kept and every other one forgotten: the forgotten never come
// back, whether the loop does the changes or a daemon told to stop does
// them on its way out, one of them already under way on the pool.
TEST_F(RunStoreTest, ChangesLandInTheOrderTheyWereAskedFor)
{
    for (const bool stopping : {false, true}) {
        std::vector<std::string> runs;
        for (int i = 0; i < 50; ++i) {
            runs.push_back(randomUUID());
            store->keep(oneOffRun(runs.back()), 1001, "BOOT");
        }
        for (int i = 0; i < 50; i += 2)
            store->forget(runs[static_cast<std::size_t>(i)]);
        if (stopping) {
            context.restart();
            context.poll();
            EXPECT_EQ(store->finishPending(60), 0u);
            EXPECT_EQ(store->pending(), 0u);
        } else {
            settle();
        }
        const RunStore::Restored restored = restore();
        EXPECT_EQ(restored.runs.size(), 25u) << stopping;
        for (const KeptRun& kept : restored.runs) {
            const auto at = std::find(runs.begin(), runs.end(), kept.run.id);
            ASSERT_NE(at, runs.end());
            EXPECT_EQ((at - runs.begin()) % 2, 1) << "a forgotten run came back";
        }
        settle();
        for (const std::string& runID : runs)
            store->forget(runID);
        settle();
    }
}

TEST_F(RunStoreTest, RunsOfAnEarlierBootAreRemovedAndCounted)
{
    for (const char* boot : {"BOOT", "EARLIER", "EARLIER"})
        store->keep(oneOffRun(randomUUID()), 1001, boot);
    settle();
    const RunStore::Restored restored = restore();
    EXPECT_EQ(restored.runs.size(), 1u);
    EXPECT_EQ(restored.earlierBoot, 2u);
    EXPECT_EQ(restore().runs.size(), 1u);
    EXPECT_EQ(restore().earlierBoot, 0u) << "they are gone";
}

// What a restart finds in the folder that the daemon would not have
// written: each is named, removed and skipped, and the good run beside them
// comes back.
TEST_F(RunStoreTest, FilesThatDoNotReadAreNamedRemovedAndSkipped)
{
    const std::string good = randomUUID();
    const std::string text = encodeKeptRun(oneOffRun(good), 1001, "BOOT");
    fs::create_directories(folder());
    writeFileAtomically(folder() / (good + ".json"), text, 0600);

    struct Case {
        std::string what;
        std::string name;
        std::string contents;
        std::string problem;
    };
    const std::string other = randomUUID();
    QueuedRun workflowRun = oneOffRun(other);
    workflowRun.workflowID = "patch";
    workflowRun.targetUID.reset();
    const std::string ownerless = randomUUID();
    const std::vector<Case> cases = {
        {"not JSON", randomUUID() + ".json", "{\"run\": ", "Invalid JSON"},
        {"cut short", randomUUID() + ".json", text.substr(0, text.size() / 2), "Invalid JSON"},
        {"another run inside", randomUUID() + ".json", text, "it holds run " + good},
        {"a run's file without its run", randomUUID() + ".json", R"({"bootSession":"BOOT"})", "required key missing"},
        {"a workflow's run with an owner", other + ".json", encodeKeptRun(workflowRun, 1001, "BOOT"),
         "a workflow's run with an owner"},
        {"a one-off run without an owner", ownerless + ".json", encodeKeptRun(oneOffRun(ownerless), std::nullopt, "BOOT"),
         "a one-off run without an owner"},
        {"not a run's name", "notes.json", "{}", "not the name of a run's file"},
        {"a lower-case identifier", "0b8e4f7a-1c2d-4e5f-9a0b-1c2d3e4f5a6b.json", text, "not the name of a run's file"},
    };
    for (const Case& c : cases)
        writeFileAtomically(folder() / c.name, c.contents, 0600);
    // An answer in an unknown phase, beside a run that reads.
    const std::string unknownPhase = randomUUID();
    writeFileAtomically(folder() / (unknownPhase + ".json"), encodeKeptRun(oneOffRun(unknownPhase), 1001, "BOOT"), 0600);
    writeFileAtomically(folder() / (unknownPhase + ".answer.json"),
                        R"({"phase":"waiting","result":)" + toJSON(writeRunResult(answerToRun(unknownPhase))) + "}", 0600);
    // A file larger than a run can be (sparse: it takes no disk).
    const std::string huge = randomUUID();
    { std::ofstream(folder() / (huge + ".json")); }
    fs::resize_file(folder() / (huge + ".json"), RunStore::maxFileBytes + 1);
    // What an interrupted write left, and an answer whose run is gone.
    writeFileAtomically(folder() / ("." + good + ".json.XXXXXX"), "partial", 0600);
    writeFileAtomically(folder() / (randomUUID() + ".answer.json"), "{}", 0600);

    const RunStore::Restored restored = restore();
    ASSERT_EQ(restored.runs.size(), 1u);
    EXPECT_EQ(restored.runs.front().run.id, good);
    std::string problems;
    for (const std::string& problem : restored.problems)
        problems += problem + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(problems.find("Unreadable run file " + c.name), std::string::npos) << problems;
        EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        EXPECT_FALSE(fs::exists(folder() / c.name));
    }
    EXPECT_NE(problems.find("Unreadable run file " + unknownPhase + ".json (its answer is in an unknown phase: waiting)"),
              std::string::npos)
        << problems;
    EXPECT_NE(problems.find("Unreadable run file " + huge + ".json (larger than a run can be"), std::string::npos)
        << problems;
    std::size_t left = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder()))
        left += entry.path().filename() != good + ".json";
    EXPECT_EQ(left, 0u) << "only the good run's file is left";
    EXPECT_EQ(restored.problems.size(), cases.size() + 2);
}

// Where a button's root actions stood, kept with the answer: an earlier
// version's answer without it still reads (and knows nothing started), and
// one with it reads back whole.
TEST_F(RunStoreTest, TheButtonsStartedActionComesBackWithItsAnswer)
{
    const std::string runID = randomUUID();
    const QueuedRun run = oneOffRun(runID);
    const std::string runText = encodeKeptRun(run, 1001, "BOOT");
    const RunResult answer = withoutSecrets(answerToRun(runID), run.dialog);
    struct Case {
        const char* what;
        std::string answerText;
        std::optional<KeptRun::StartedAction> started;
    };
    const Case cases[] = {
        {"an earlier version's", R"({"phase":"acting","result":)" + toJSON(writeRunResult(answer)) + "}", std::nullopt},
        {"a script in a unit", encodeKeptAnswer(KeptRun::Phase::acting, answer, KeptRun::StartedAction{2, false}),
         KeptRun::StartedAction{2, false}},
        {"a child of the daemon", encodeKeptAnswer(KeptRun::Phase::acting, answer, KeptRun::StartedAction{0, true}),
         KeptRun::StartedAction{0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KeptRun kept = decodeKeptRun(runText, c.answerText, runID);
        EXPECT_EQ(kept.phase, KeptRun::Phase::acting);
        EXPECT_EQ(kept.result, answer);
        EXPECT_EQ(kept.startedAction, c.started);
    }
}

// An OnComplete list being carried out: it comes back whole in its boot;
// one of an earlier boot and files that do not read are removed, the
// latter named.
TEST_F(RunStoreTest, AnOnCompleteListComesBackInItsBootOnly)
{
    KeptActions list;
    list.id = randomUUID();
    list.workflowID = "patch";
    list.runID = randomUUID();
    list.requestID = randomUUID();
    list.actions = {Action::RunScript{"upgrade"}, Action::JamfPolicy{"reboot"}};
    list.started = 0;
    list.bootSession = "BOOT";
    KeptActions earlier = list;
    earlier.id = randomUUID();
    earlier.bootSession = "EARLIER";
    KeptActions pastTheEnd = list;
    pastTheEnd.id = randomUUID();
    pastTheEnd.started = 2;
    const fs::path lists = directory.path() / "Actions";
    fs::create_directories(lists);
    writeFileAtomically(lists / (list.id + ".json"), encodeKeptActions(list), 0600);
    writeFileAtomically(lists / (earlier.id + ".json"), encodeKeptActions(earlier), 0600);
    writeFileAtomically(lists / (pastTheEnd.id + ".json"), encodeKeptActions(pastTheEnd), 0600);
    writeFileAtomically(lists / "notes.json", "{}", 0600);

    const RunStore::RestoredActions restored = RunStore::restoreActions(lists, "BOOT");
    ASSERT_EQ(restored.lists.size(), 1u);
    EXPECT_EQ(restored.lists.front(), list);
    EXPECT_EQ(restored.earlierBoot, 1u);
    std::string problems;
    for (const std::string& problem : restored.problems)
        problems += problem + "\n";
    EXPECT_EQ(problems, "Unreadable action list file " + pastTheEnd.id +
                            ".json (its started action is not in the list: 2); removed\n"
                            "Unreadable action list file notes.json (not the name of a list's file); removed\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(lists), fs::directory_iterator()), 1);
}

TEST(RunIdentifier, OnlyTheDaemonsOwnFormNamesARun)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"0B8E4F7A-1C2D-4E5F-9A0B-1C2D3E4F5A6B", true},
        {"0b8e4f7a-1c2d-4e5f-9a0b-1c2d3e4f5a6b", false},
        {"0B8E4F7A1C2D4E5F9A0B1C2D3E4F5A6B", false},
        {"0B8E4F7A-1C2D-4E5F-9A0B-1C2D3E4F5A6", false},
        {"0B8E4F7A-1C2D-4E5F-9A0B-1C2D3E4F5A6BC", false},
        {"../../etc/passwd-xxxxxxxxxxxxxxxxxxxxxxx", false},
        {"0B8E4F7A-1C2D-4E5F-9A0B-1C2D3E4F5A6G", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isRunIdentifier(c.text), c.accepted) << c.text;
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(isRunIdentifier(randomUUID()));
}

} // namespace
