// The daemon's own options, given to the real program as root: --help and
// --version print and end, and a word it does not know is refused. None of
// them may start a daemon, which would make its folders under /run,
// /var/lib, /var/log and /var/cache: the program runs where those are empty
// folders of its own (a private mount namespace), which must stay empty.

#include "DaemonEndToEndSupport.hpp"

#include "Support/ChildProcess.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tallowick::test::DaemonHarness;

struct CommandLineCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // its start
    std::string err;
};

TEST(DaemonCommandLine, HelpVersionAndUnknownWordsStartNothing)
{
    REQUIRE_HARNESS();
    const std::string unknown = "Run with --help for more information.\n";
    const std::vector<CommandLineCase> cases = {
        {{"--help"}, 0, "Usage: tallowickd [--foreground]\n", ""},
        {{"--foreground", "--help"}, 0, "Usage: tallowickd [--foreground]\n", ""},
        {{"--version"}, 0, std::string(tallowick::Identity::version) + "\n", ""},
        {{"--hepl"}, 2, "", "tallowickd: unknown option '--hepl'\n" + unknown},
        {{"--foreground", "now"}, 2, "", "tallowickd: unknown option 'now'\n" + unknown},
        {{"--help", "-x"}, 2, "", "tallowickd: unknown option '-x'\n" + unknown},
    };
    // The time limit only stops a daemon that did start; the development
    // mode is left off, as a root daemon's folders are the ones in question.
    const std::string script = "set -e\n"
                               "for folder in /run /var/lib /var/log /var/cache; do\n"
                               "  mount -n -t tmpfs tmpfs \"$folder\"\n"
                               "done\n"
                               "daemon=$1; shift\n"
                               "set +e\n"
                               "env -u TALLOWICK_DEV timeout -s KILL 60 \"$daemon\" \"$@\"\n"
                               "printf '\\n@status %s\\n' \"$?\"\n"
                               "find /run /var/lib /var/log /var/cache -mindepth 1\n";
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> arguments{"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                           DaemonHarness::daemonPath()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const tallowick::test::ChildResult result = tallowick::test::runChild("/usr/bin/unshare", arguments);
        const std::size_t trailer = result.out.rfind("\n@status ");
        ASSERT_NE(trailer, std::string::npos) << result.out << result.err;
        const std::string printed = result.out.substr(0, trailer);
        EXPECT_EQ(printed.substr(0, c.out.size()), c.out);
        if (c.out.empty())
            EXPECT_EQ(printed, "");
        EXPECT_EQ(result.err, c.err);
        // Its status, then nothing made.
        EXPECT_EQ(result.out.substr(trailer), "\n@status " + std::to_string(c.status) + "\n");
    }
}

} // namespace
