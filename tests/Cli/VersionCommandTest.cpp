// `tallowick version` with and without a daemon that answers.

#include "Cli/StandInDaemon.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowick::test {
namespace {

using VersionCommand = StandInDaemon;

// The tool's own line is built from the same version constant the program prints, so these
// expectations follow any version change without edits.
const std::string toolLine = "tallowick " + std::string(Identity::version) + "\n";

TEST_F(VersionCommand, a_daemon_that_answers_adds_its_version_and_protocol) {
    // Pong carries protocol 1 and version "9.8.7", which the program prints after its own line as
    // "daemon 9.8.7 (xpc v1)".
    serve(DaemonResponse::Pong{1, "9.8.7"});
    ChildResult r = run({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, toolLine + "daemon 9.8.7 (xpc v1)\n");
    EXPECT_EQ(r.err, "");
    // The command asks the daemon with a Ping.
    EXPECT_EQ(received(), std::optional<DaemonRequest>(DaemonRequest::Ping{}));
}

TEST_F(VersionCommand, any_other_answer_or_none_leaves_only_the_tools_line) {
    // With nothing served, no daemon answers, yet the exit status stays 0 and nothing reaches
    // stderr.
    ChildResult r = run({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, toolLine);
    EXPECT_EQ(r.err, "");

    // An Error reply is treated like no reply: status 0 and just the tool's line.
    serve(DaemonResponse::Error{20, "no"});
    r = run({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, toolLine);
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace tallowick::test
