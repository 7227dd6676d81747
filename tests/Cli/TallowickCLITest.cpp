// The command root, run as the real program: help, version, the exit status
// of parser errors, suggestions, completion.

#include "IPC/IPCTestSupport.hpp"
#include "Support/ChildProcess.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

using tallowick::test::ChildResult;
using tallowick::test::runChild;
using tallowick::test::runCli;

namespace {

// The thirteen subcommand words in the order the root help must list them. Both the root help test
// and the zsh/fish script test walk this array, so a new subcommand needs an entry here at its
// declared position.
const char* const commandWords[] = {"show",     "trigger", "status",   "result",
                                    "reset",    "complete", "validate", "schema",
                                    "preview",  "logs",    "doctor",   "reload",
                                    "version"};

// With no arguments the program must print the help on standard output, leave standard error
// empty, and exit 0.
TEST(TallowickCLI, without_arguments_prints_the_root_help_and_succeeds) {
    ChildResult r = runCli({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Show MDM-driven dialogs and manage Tallowick workflows."), std::string::npos);
    // The subcommands are listed in their declared order.
    std::size_t at = 0;
    // Each search starts where the previous word was found, so a word listed before its
    // predecessor is not found. The two leading spaces and the trailing space match an indented
    // command line, not the same word inside prose.
    for (const char* word : commandWords) {
        std::size_t found = r.out.find(std::string("  ") + word + " ", at);
        ASSERT_NE(found, std::string::npos) << word;
        at = found;
    }
    // The root discussion is pinned exactly, line breaks included, so rewrapping that text also
    // fails this check.
    EXPECT_NE(r.out.find("Exit codes (show): 0 primary button, 2 secondary, 3 other button, 4 timeout, "
                         "5 dismissed,\n6 deferred, 10 no console user, 20 not permitted, 30 invalid "
                         "config, 40 media unavailable,\n50 daemon unreachable.\nSet TALLOWICK_DEV=1 to "
                         "talk to a development daemon running as the current user."),
              std::string::npos);
}

// --version prints only the bare version string and a newline, with no "tallowick " prefix.
TEST(TallowickCLI, version_flag_prints_the_version) {
    ChildResult r = runCli({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(tallowick::Identity::version) + "\n");
}

// Unlike the flag, the version subcommand prints the tool's name before the version. In this run
// no daemon answers, and the command still exits 0.
TEST(TallowickCLI, version_command_prints_the_tool_line_when_no_daemon_answers) {
    ChildResult r = runCli({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tallowick " + std::string(tallowick::Identity::version) + "\n");
}

// "Exit codes" belongs to the root discussion, so its absence shows that a subcommand's help does
// not repeat the root text.
TEST(TallowickCLI, subcommand_help_shows_its_abstract_but_not_the_root_discussion) {
    ChildResult r = runCli({"validate", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Validate a dialog, config file (JSON/plist) or .mobileconfig profile."),
              std::string::npos);
    EXPECT_NE(r.out.find("Print issues as JSON."), std::string::npos);
    EXPECT_EQ(r.out.find("Exit codes"), std::string::npos);
}

// A script's author reads the answer's keys and every exit code where she
// looks first: the command's own help.
TEST(TallowickCLI, show_help_names_every_key_of_the_answer_and_every_exit_code) {
    // Every field is set, so the map written from it holds each key a filled result produces, and
    // the loop below requires each of them in show's help.
    tallowick::RunResult full;
    full.workflowID = full.user = full.button = full.message = "x";
    full.deferMinutes = 1;
    full.deferredUntil = full.presentedAt = full.respondedAt = tallowick::Date{1};
    full.timedOut = true;
    ChildResult r = runCli({"show", "--help"});
    EXPECT_EQ(r.status, 0);
    const tallowick::Value written = tallowick::writeRunResult(full);
    for (const auto& entry : *written.getMap()) {
        // "workflowID" never comes from show.
        if (entry.key != "workflowID") {
            EXPECT_NE(r.out.find(entry.key), std::string::npos) << entry.key;
        }
    }
    // Each code as a word of its own, wherever the lines break.
    std::string words = r.out;
    // Newlines become spaces so a code at the start or end of a wrapped line is still surrounded
    // by spaces. For example, "dismissed,\n6 deferred" becomes "dismissed, 6 deferred", which
    // contains " 6 ".
    std::replace(words.begin(), words.end(), '\n', ' ');
    // The codes come from allExitCodes rather than from a typed list, so a code added there but
    // missing from show's help fails this loop.
    for (const tallowick::ExitCode code : tallowick::allExitCodes)
        EXPECT_NE(words.find(" " + std::to_string(tallowick::rawValue(code)) + " "), std::string::npos)
            << tallowick::rawValue(code);
    EXPECT_NE(r.out.find("window | fullscreen | banner | loginwindow"), std::string::npos);

    // result's help must state that a pending run prints "pending" and exits 7.
    r = runCli({"result", "--help"});
    EXPECT_NE(r.out.find("\"pending\" and exits 7"), std::string::npos) << r.out;
}

// Every case must fail with a nonzero status and empty standard output, and any suggestion must
// appear on standard error.
TEST(TallowickCLI, mistyped_words_and_options_get_a_suggestion) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* suggestion;  // nullptr: none expected
    };
    // The cases cover a misspelled command word, a transposed one, an option of the selected
    // command, an option written as --name=value, an option when the positional argument is
    // missing, and a root option. "frobnicate" is close to no word, so no suggestion may appear.
    const Case cases[] = {
        {"command word", {"valdate", "x.json"}, "Did you mean 'validate'?"},
        {"swapped letters", {"shwo"}, "Did you mean 'show'?"},
        {"option of the selected command", {"validate", "x.json", "--jsn"}, "Did you mean '--json'?"},
        {"option with a value attached", {"show", "--titel=Hi"}, "Did you mean '--title'?"},
        {"option of a command whose argument is missing", {"validate", "--jsno"}, "Did you mean '--json'?"},
        {"root option", {"--verison"}, "Did you mean '--version'?"},
        {"nothing close", {"frobnicate"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = runCli(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        if (c.suggestion)
            EXPECT_NE(r.err.find(c.suggestion), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("Did you mean"), std::string::npos) << r.err;
    }
}

TEST(TallowickCLI, a_command_word_given_as_a_value_selects_nothing) {
    // "version" is the title here: the dialog is built and sent, and with no
    // daemon listening that ends with 50.
    tallowick::testing::TempDirectory runtime;
    // TALLOWICK_DEV=1 selects the development daemon, and a fresh, empty runtime directory means
    // no daemon listens. Sending therefore fails, which shows that "version" was taken as the
    // title and not as a command.
    ChildResult r = runCli({"show", "--title", "version"},
                           tallowick::test::ChildOptions{.extraEnvironment = {"TALLOWICK_DEV=1",
                                                                             "XDG_RUNTIME_DIR=" + runtime.path().string()}});
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 only matches at the start, so this requires standard error to begin
    // with the message.
    EXPECT_EQ(r.err.rfind("tallowick: Tallowick daemon unreachable: ", 0), 0u) << r.err;
}

TEST(TallowickCLI, enumerated_values_are_case_sensitive) {
    // Each value differs from an accepted one only in letter case, and the parser must refuse all
    // three.
    EXPECT_NE(runCli({"show", "--style", "Window"}).status, 0);
    EXPECT_NE(runCli({"show", "--priority", "HIGH"}).status, 0);
    EXPECT_NE(runCli({"preview", "x.json", "--style", "Banner"}).status, 0);
    // Accepted by the parser, then refused for want of a title.
    EXPECT_EQ(runCli({"show", "--style", "loginwindow", "--size", "large"}).status, 30);
}

// Sources the generated bash script and asks it what it offers.
std::string bashCompletions(const std::string& script, const std::string& line) {
    std::string path = ::testing::TempDir() + "/tallowick-completion.bash";
    std::ofstream(path) << script;
    // The words are split by bash itself, so '' gives an empty current word. COMP_CWORD points at
    // the last word, and each entry of COMPREPLY is printed on its own line.
    std::string program = "source '" + path + "'\n" + "COMP_WORDS=(" + line + ")\n" +
                          "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" + "_tallowick\n" +
                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // --norc keeps the user's startup files from adding to or changing the completion state.
    ChildResult r = runChild("/bin/bash", {"--norc", "-c", program});
    // The file is removed before the status is checked, so a failing run leaves no script behind.
    std::remove(path.c_str());
    // EXPECT rather than ASSERT lets the output still be returned and compared after a failure.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(TallowickCLI, bash_completion_offers_words_options_and_value_lists) {
    ChildResult script = runCli({"--generate-completion-script", "bash"});
    ASSERT_EQ(script.status, 0);
    struct Case {
        const char* line;
        const char* expected;
    };
    // Expected text is COMPREPLY in the script's order, one per line. An empty COMPREPLY still
    // prints "\n", because printf prints its format once even with no arguments.
    const Case cases[] = {
        {"tallowick va", "validate\n"},
        {"tallowick re", "result\nreset\nreload\n"},
        {"tallowick show --st", "--style\n"},
        {"tallowick show --style ''", "window\nfullscreen\nbanner\nloginwindow\n"},
        {"tallowick show --priority ''", "low\nnormal\nhigh\ncritical\n"},
        {"tallowick preview x.json --style f", "fullscreen\n"},
        // Sizes offer no list: the shell falls back to its default.
        {"tallowick show --size ''", "\n"},
        {"tallowick validate --j", "--json\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(bashCompletions(script.out, c.line), c.expected);
    }
}

TEST(TallowickCLI, zsh_and_fish_scripts_declare_every_word_and_the_value_lists) {
    ChildResult zsh = runCli({"--generate-completion-script", "zsh"});
    ChildResult fish = runCli({"--generate-completion-script", "fish"});
    ASSERT_EQ(zsh.status, 0);
    ASSERT_EQ(fish.status, 0);
    // zsh's completion system recognises a completion file by this #compdef first line, so the
    // script must start with it.
    EXPECT_EQ(zsh.out.rfind("#compdef tallowick\n", 0), 0u);
    for (const char* word : commandWords) {
        // zsh describes each word as 'word:description', and fish as -a word -d description.
        EXPECT_NE(zsh.out.find(std::string("'") + word + ":"), std::string::npos) << word;
        EXPECT_NE(fish.out.find(std::string("-a ") + word + " -d"), std::string::npos) << word;
    }
    EXPECT_NE(zsh.out.find(":style:(window fullscreen banner loginwindow)'"), std::string::npos);
    EXPECT_NE(zsh.out.find(":priority:(low normal high critical)'"), std::string::npos);
    EXPECT_NE(fish.out.find("-l style -x -a 'window fullscreen banner loginwindow'"), std::string::npos);
    EXPECT_NE(fish.out.find("-l priority -x -a 'low normal high critical'"), std::string::npos);
    // Quotes inside help texts are escaped for each shell.
    EXPECT_NE(zsh.out.find("'reset:Clear a workflow'\\''s state (root).'"), std::string::npos);
    // Inside single quotes fish escapes a quote with a backslash, while zsh closes the quote, adds
    // \', and reopens it.
    EXPECT_NE(fish.out.find("'Clear a workflow\\'s state (root).'"), std::string::npos);
    // A shell that is not installed is skipped, so on such a machine this test checks only the
    // text of its script.
    for (const char* shell : {"/usr/bin/zsh", "/usr/bin/fish"}) {
        if (::access(shell, X_OK) != 0)
            continue;
        // A syntax check where the shell is installed.
        std::string path = ::testing::TempDir() + "/tallowick-completion";
        // Both shells share one path; the file is rewritten for each shell and removed after its
        // check.
        std::ofstream(path) << (std::string(shell).ends_with("zsh") ? zsh.out : fish.out);
        // -n makes the shell parse the script without running it.
        EXPECT_EQ(runChild(shell, {"-n", path}).status, 0) << shell;
        std::remove(path.c_str());
    }
}

TEST(TallowickCLI, an_unknown_shell_is_a_usage_error) {
    // tcsh is not a supported shell, so asking for its script must fail as a usage error.
    EXPECT_NE(runCli({"--generate-completion-script", "tcsh"}).status, 0);
}

} // namespace
