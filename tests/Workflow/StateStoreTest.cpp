/*
 * Tests StateStore, which keeps each workflow's state as one JSON file in a directory, named by
 * StateStore::fileName from the identifier. The tests cover how identifiers become file names, the
 * mode and layout of the written files, and reads that start only on the first lookup. They also
 * cover identifiers whose names collide, files that hold another identifier, files that cannot be
 * read, deletion, failed writes, and writers killed partway through a save. The small helpers
 * write raw files, read a file's mode and list a directory in sorted order.
 */
#include "TallowickKit/Workflow/StateStore.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tallowick {
namespace {

using workflowtest::at;
using workflowtest::LogRecorder;
using workflowtest::TempDir;

using workflowtest::readFile;

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    // The stream is a temporary, so the content is flushed and the file closed when this statement
    // ends.
    std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    // EXPECT rather than ASSERT because ASSERT needs a void function; on failure `info` stays
    // zeroed and the mode reads as 0.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
    // results compare directly with 0600 or 0700.
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

WorkflowState stateWithRuns(const std::string& id, std::int64_t runs)
{
    // The second constructor argument becomes the written "version"; only `runs` differs, so
    // states built here compare by their run count.
    WorkflowState state(id, 1);
    state.runs = runs;
    return state;
}

TEST(StateStore, FileNamesKeepLettersNumbersAndThreeMarks)
{
    struct Case {
        const char* what;
        const char* id;
        const char* expected;
    };
    // Each grapheme that is not a letter, digit or kept mark becomes one underscore, e.g. "../x:y"
    // keeps both dots and turns the slash and the colon into "_", giving ".._x_y".
    const Case cases[] = {
        {"blanks and slashes", "Update macOS/2026 Q1", "workflow-Update_macOS_2026_Q1.json"},
        {"accented letters, dashes and dots", "Mise-à-jour.1", "workflow-Mise-à-jour.1.json"},
        {"the empty identifier", "", "workflow-.json"},
        {"non-Latin letters and digits", "更新٣", "workflow-更新٣.json"},
        {"an emoji with a skin tone is one character", "a👍🏽b", "workflow-a_b.json"},
        {"a letter with a combining mark stays whole", "e\u0301", "workflow-e\u0301.json"},
        {"colons and parent references", "../x:y", "workflow-.._x_y.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StateStore::fileName(c.id), c.expected);
    }
}

// Identifiers of ASCII alone are named without the grapheme rules; each
// ASCII character must come out as it does beside a letter that needs them.
TEST(StateStore, ASCIIFileNamesFollowTheGraphemeRules)
{
    // CR LF is one grapheme cluster while LF CR is two, so these inputs check that the ASCII path
    // groups line breaks as the grapheme rules do.
    std::vector<std::string> ids = {"\r\n", "a\r\nb", "\n\r"};
    for (int c = 0; c < 0x80; ++c)
        ids.emplace_back(1, static_cast<char>(c));
    // U+00E9 takes two bytes in UTF-8 and forces the grapheme path.
    const std::string letter = "\u00E9";
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        // Appending the letter sends the identifier through the grapheme rules. Cutting the letter
        // and ".json" (5 bytes) off the result, then adding ".json" back, gives what the ASCII
        // path should produce, e.g. "a" gives "workflow-aé.json", then "workflow-a", then
        // "workflow-a.json".
        const std::string throughGraphemes = StateStore::fileName(id + letter);
        EXPECT_EQ(StateStore::fileName(id),
                  throughGraphemes.substr(0, throughGraphemes.size() - letter.size() - 5) + ".json");
    }
}

TEST(StateStore, FilesArePrivateSortedPrettyAndInWholeSeconds)
{
    TempDir temp;
    // With the umask at 0, a mode of 0600 shows the store sets the mode itself rather than leaving
    // it to the process mask.
    const mode_t previousMask = ::umask(0);
    WorkflowState state("w", 2);
    // The 0.75 s fraction is dropped on saving, as the written text and the loaded date (the whole
    // second) both show.
    state.deferredUntil = at("2026-01-05T09:00:00Z").addingSeconds(0.75);
    state.custom = {{"z", "1"}, {"a", "2"}};
    StateStore(temp.path()).save(state);
    ::umask(previousMask);

    const std::filesystem::path file = temp / "workflow-w.json";
    EXPECT_EQ(modeOf(file), 0600u);
    // Keys are sorted, indented by two spaces, and the file has no trailing newline.
    EXPECT_EQ(readFile(file), R"({
  "custom": {
    "a": "2",
    "z": "1"
  },
  "deferralsUsed": 0,
  "deferredUntil": "2026-01-05T09:00:00Z",
  "history": [],
  "runs": 0,
  "status": "pending",
  "triggerFires": {},
  "version": 2,
  "workflowID": "w"
})");
    std::optional<WorkflowState> loaded = StateStore(temp.path()).state("w");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deferredUntil, at("2026-01-05T09:00:00Z"));
    // Only the state file remains, so a save leaves no other file behind.
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"workflow-w.json"});
}

TEST(StateStore, AMissingDirectoryIsEmptyUntilTheFirstSave)
{
    TempDir temp;
    LogRecorder log;
    const std::filesystem::path dir = temp / "State";
    StateStore store(dir);
    // A lookup in a missing directory finds nothing and logs nothing; the directory is made by the
    // first save, with mode 0700.
    EXPECT_EQ(store.state("w"), std::nullopt);
    EXPECT_TRUE(store.all().empty());
    EXPECT_TRUE(log.messages().empty());
    store.save(stateWithRuns("w", 1));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "workflow-w.json"), 0600u);
    EXPECT_EQ(StateStore(dir).state("w"), stateWithRuns("w", 1));
}

// The answer that needs no wait: nothing before the files were read, then
// every asked-for workflow, with or without a state.
TEST(StateStore, StatesComeFromMemoryOnlyOnceTheFilesWereRead)
{
    TempDir temp;
    LogRecorder log;
    StateStore(temp.path()).save(stateWithRuns("w", 2));
    StateStore store(temp.path());
    // The file exists but has not been read yet, so the answer is nullopt; an empty request is
    // answered at once with an empty map.
    EXPECT_EQ(store.statesIfReady({"w"}), std::nullopt);
    EXPECT_EQ(store.statesIfReady({}), (std::map<std::string, std::optional<WorkflowState>>{}));
    // This lookup reads the files, after which statesIfReady answers and gives nullopt for
    // identifiers that have no state.
    EXPECT_EQ(store.state("w"), stateWithRuns("w", 2));
    const auto known = store.statesIfReady({"w", "other"});
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (std::map<std::string, std::optional<WorkflowState>>{{"w", stateWithRuns("w", 2)},
                                                                          {"other", std::nullopt}}));
}

TEST(StateStore, IdentifiersSharingAFileKeepTheStateSavedLast)
{
    TempDir temp;
    {
        StateStore store(temp.path());
        // "a b" and "a/b" share workflow-a_b.json. Memory keeps both states, but after a restart
        // only the one saved last is found in the file.
        store.save(stateWithRuns("a b", 1));
        store.save(stateWithRuns("a/b", 2));
        EXPECT_EQ(store.state("a b"), stateWithRuns("a b", 1));
    }
    StateStore restarted(temp.path());
    EXPECT_EQ(restarted.state("a b"), std::nullopt);
    EXPECT_EQ(restarted.state("a/b"), stateWithRuns("a/b", 2));
}

TEST(StateStore, StatesAreKeyedByTheirOwnIdentifierNotTheFileName)
{
    TempDir temp;
    // A file named for "x" holding the state of "y" is found only under "y".
    writeFile(temp / "workflow-x.json", StateStore::encode(stateWithRuns("y", 3)));
    StateStore store(temp.path());
    EXPECT_EQ(store.state("x"), std::nullopt);
    EXPECT_EQ(store.state("y"), stateWithRuns("y", 3));
    store.save(stateWithRuns("y", 4));
    // Saving "y" writes its own file and leaves workflow-x.json in place.
    EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"workflow-x.json", "workflow-y.json"}));
}

TEST(StateStore, UnreadableFilesAreLoggedOnceSkippedAndReplacedBySaving)
{
    TempDir temp;
    writeFile(temp / "workflow-w.json", "{not json");
    // An uppercase extension and a name without the "workflow-" prefix are not read, and neither
    // is logged.
    writeFile(temp / "workflow-a.JSON", StateStore::encode(stateWithRuns("a", 1)));
    writeFile(temp / "notes.json", StateStore::encode(stateWithRuns("n", 1)));
    // A FIFO would block a plain read for ever.
    ASSERT_EQ(::mkfifo((temp / "workflow-fifo.json").c_str(), 0600), 0);
    LogRecorder log;
    StateStore store(temp.path());
    EXPECT_EQ(store.state("w"), std::nullopt);
    EXPECT_EQ(store.state("a"), std::nullopt);
    EXPECT_EQ(store.state("n"), std::nullopt);
    EXPECT_EQ(store.all().size(), 0u);
    // Each unreadable file is logged once, even though several lookups follow the read.
    EXPECT_EQ(log.count("Unreadable state file workflow-w.json"), 1u);
    EXPECT_EQ(log.count("Unreadable state file workflow-fifo.json"), 1u);
    EXPECT_EQ(log.messages().size(), 2u);

    // Saving writes a new file over the one that could not be parsed.
    store.save(stateWithRuns("w", 5));
    EXPECT_EQ(StateStore(temp.path()).state("w"), stateWithRuns("w", 5));
}

TEST(StateStore, DeletingForgetsTheStateAndRemovesItsFile)
{
    TempDir temp;
    LogRecorder log;
    StateStore store(temp.path());
    // Deleting an identifier that was never saved logs nothing.
    store.deleteState("never-saved");
    store.save(stateWithRuns("w", 1));
    store.deleteState("w");
    EXPECT_EQ(store.state("w"), std::nullopt);
    EXPECT_TRUE(namesIn(temp.path()).empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST(StateStore, AFailedWriteKeepsTheOldFileAndTheNewStateInMemory)
{
    TempDir temp;
    StateStore store(temp.path());
    store.save(stateWithRuns("w", 1));
    const std::string before = readFile(temp / "workflow-w.json");

    LogRecorder log;
    WorkflowState unwritable = stateWithRuns("w", 2);
    unwritable.deferredUntil = Date{1e13};  // beyond the years a file's date text can hold
    // Encoding fails, so the store logs the failure but keeps the new state in memory. The old
    // file is untouched and no extra file is left.
    store.save(unwritable);
    EXPECT_EQ(store.state("w"), unwritable);
    EXPECT_EQ(readFile(temp / "workflow-w.json"), before);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("Failed to save state for w: ")) << log.messages()[0];
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"workflow-w.json"});
}

TEST(StateStore, ADirectoryThatCannotBeMadeIsLogged)
{
    TempDir temp;
    // "plain" is a regular file, so no directory can be made beneath it.
    writeFile(temp / "plain", "");
    LogRecorder log;
    StateStore store(temp / "plain" / "State");
    store.save(stateWithRuns("w", 1));
    // The save failed, yet the state is still returned from memory.
    EXPECT_EQ(store.state("w"), stateWithRuns("w", 1));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("Failed to save state for w: ")) << log.messages()[0];
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST(StateStore, AWriterKilledMidwayLeavesAWholeFile)
{
    TempDir temp;
    WorkflowState big("w", 1);
    // 2000 entries of 40 characters make each file well over 100 KB, so a save takes long enough
    // to be interrupted.
    for (int i = 0; i < 2000; ++i)
        big.custom["key-" + std::to_string(i)] = std::string(40, 'x');
    // A small first file ensures a whole state is on disk before any child starts writing.
    StateStore(temp.path()).save(stateWithRuns("w", 0));

    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child saves in an endless loop and never returns; only the parent's SIGKILL ends it.
        if (child == 0) {
            StateStore store(temp.path());
            for (std::int64_t runs = 1;; ++runs) {
                WorkflowState next = big;
                next.runs = runs;
                store.save(next);
            }
        }
        // The waits grow from 5 to 82 ms over the rounds, so the kills land at different points in
        // a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        LogRecorder log;
        // A fresh store must read a whole state and log nothing.
        std::optional<WorkflowState> loaded = StateStore(temp.path()).state("w");
        ASSERT_TRUE(loaded) << "round " << round;
        EXPECT_TRUE(log.messages().empty()) << "round " << round;
        // Runs 0 is the small first state, which has no custom entries; any later run must carry
        // the whole big map.
        if (loaded->runs > 0) {
            EXPECT_EQ(loaded->custom, big.custom);
        }
    }
}

}  // namespace
}  // namespace tallowick
