// `tallowick logs` as the real program: the journalctl command line it
// starts (a stand-in bound over journalctl in a private mount namespace, so
// the machine's journal is never read), and the real tail on the file log of
// a development data root.

#include "Cli/StandInDaemon.hpp"
#include "Support/BackgroundProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace tallowick::test {
namespace {

using LogsCommand = StandInDaemon;

// This match is always the last argument given to journalctl, after the output format.
const std::string subsystemMatch = "TALLOWICK_SUBSYSTEM=com.copperfen.Tallowick";

TEST_F(LogsCommand, the_journal_is_read_through_journalctl_with_the_products_field) {
    // Prints its arguments one a line and fails: the tool still ends with 0.
    const std::filesystem::path standIn = dir_.path() / "journalctl";
    // Because the script exits with 3 while the tool is expected to end with 0, journalctl's exit
    // status is not passed through.
    std::ofstream(standIn) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\nexit 3\n";
    std::filesystem::permissions(standIn, std::filesystem::perms(0755));
    struct Case {
        std::vector<std::string> args;
        std::string argv;
    };
    // Each case gives the arguments expected one per line. Without `--last` the range is 1h, so
    // `--since=-1h`, and `--last 30m` gives `--since=-30m`. A value such as `--output=json` stays
    // joined as `--since=---output=json`, so journalctl never reads it as an option of its own.
    // With `--follow` the range is dropped and replaced by `-f -n 0`.
    const Case cases[] = {
        {{"logs"}, "--no-pager\n--since=-1h\n--priority=debug\n-o\nshort-iso-precise\n" + subsystemMatch + "\n"},
        {{"logs", "--last", "30m"}, "--no-pager\n--since=-30m\n--priority=debug\n-o\nshort-iso-precise\n" + subsystemMatch + "\n"},
        // The range travels joined to its option, whatever it holds.
        {{"logs", "--last=--output=json"},
         "--no-pager\n--since=---output=json\n--priority=debug\n-o\nshort-iso-precise\n" + subsystemMatch + "\n"},
        {{"logs", "--last", "30m", "--follow"},
         "--no-pager\n-f\n-n\n0\n--priority=debug\n-o\nshort-iso-precise\n" + subsystemMatch + "\n"},
    };
    for (const Case& c : cases) {
        // The trace names the case by its last argument, for example "--follow".
        SCOPED_TRACE(c.args.back());
        std::optional<ChildResult> r = runIsolated({{standIn.string(), "/usr/bin/journalctl"}}, c.args);
        if (!r)
            GTEST_SKIP() << "needs a private mount namespace";
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->out, c.argv);
        EXPECT_EQ(r->err, "");
    }
}

// The help names what the command reads on this system: the journal.
TEST(LogsHelp, names_the_journal_and_the_file_log) {
    ChildResult r = runCli({"logs", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"Show Tallowick logs (journal + file log).", "Time range for the journal, e.g. 1h, 30m, 2d.",
                             "Stream new log entries.", "Print the file log instead of the journal."})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The help must not name "unified" anywhere.
    EXPECT_EQ(r.out.find("unified"), std::string::npos) << r.out;
}

TEST_F(LogsCommand, a_program_that_cannot_start_is_reported_and_ends_with_1) {
    const std::filesystem::path notExecutable = dir_.path() / "journalctl";
    std::ofstream(notExecutable) << "not a program\n";
    // Mode 0644 makes starting the program fail with "Permission denied". The tool reports that on
    // stderr with its prefix, prints nothing on stdout and ends with 1.
    std::filesystem::permissions(notExecutable, std::filesystem::perms(0644));
    std::optional<ChildResult> r = runIsolated({{notExecutable.string(), "/usr/bin/journalctl"}}, {"logs"});
    if (!r)
        GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "tallowick: Failed to launch: /usr/bin/journalctl: Permission denied\n");
}

class FileLog : public LogsCommand {
protected:
    // Each test starts with a log of 600 numbered lines at the development data root under `home`.
    void SetUp() override {
        std::filesystem::create_directories(logFile.parent_path());
        std::ofstream out(logFile);
        for (int i = 1; i <= 600; ++i)
            out << "line " << i << '\n';
    }

    static std::string lines(int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i)
            text += "line " + std::to_string(i) + "\n";
        return text;
    }

    const std::filesystem::path home = dir_.path() / "home";
    const std::filesystem::path logFile = home / ".local/state/tallowick-dev/Logs/tallowick.log";
};

TEST_F(FileLog, file_prints_the_last_500_lines_and_a_missing_log_is_tails_to_report) {
    // `--last 2d` does not narrow the file log: the output is still the last 500 of the 600 lines.
    std::optional<ChildResult> r = runWithHome(home, {"logs", "--file", "--last", "2d"});
    if (!r)
        GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out, lines(101, 600));

    // With the file gone the tool still ends with 0 and prints nothing on stdout. The error only
    // appears on stderr, naming `tallowick.log`.
    std::filesystem::remove(logFile);
    r = runWithHome(home, {"logs", "--file"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, "");
    EXPECT_NE(r->err.find("tallowick.log"), std::string::npos) << r->err;
}

TEST_F(FileLog, follow_prints_the_last_200_lines_then_new_ones_until_the_tool_is_told_to_stop) {
    // The tool runs in the background so that its lines can be read one by one while it keeps
    // following the file.
    std::optional<std::vector<std::string>> command = isolatedCommand({homeAt(home)}, {"logs", "--file", "--follow"});
    if (!command)
        GTEST_SKIP() << "needs a private mount namespace";
    BackgroundProcess tool(command->front(), {command->begin() + 1, command->end()},
                           {.extraEnvironment = {"TALLOWICK_DEV=1"}, .showErrors = true});
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        std::optional<std::string> line = tool.readLine(std::chrono::seconds(30));
        ASSERT_TRUE(line) << "after " << i << " lines";
        seen += *line + "\n";
    }
    EXPECT_EQ(seen, lines(401, 600));
    // A line appended after the first 200 must reach the tool's stdout, which shows that it
    // follows new content.
    std::ofstream(logFile, std::ios::app) << "line 601\n";
    EXPECT_EQ(tool.readLine(std::chrono::seconds(30)), std::optional<std::string>("line 601"));
    // Termination sent to the tool alone reaches the child; the tool ends
    // with 0 once the child has ended.
    ASSERT_TRUE(tool.signal(SIGTERM));
    EXPECT_EQ(tool.waitFor(std::chrono::seconds(30)), std::optional<int>(0));
}

} // namespace
} // namespace tallowick::test
