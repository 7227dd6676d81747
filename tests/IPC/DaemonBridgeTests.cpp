// The tool's daemon commands, run as the real program against a stand-in
// daemon in development mode (or none at all).

#include "TallowickKit/IPC/Listener.hpp"
#include "TallowickKit/IPC/Messages.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

namespace tallowick {
namespace {

using testing::LoopThread;
using testing::TempDirectory;

// Result of one run of the tool: its exit status (-1 when it did not exit normally, for example
// when a signal ended it) and everything it wrote to standard output and standard error, read back
// from the files the shell redirected them into.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file into a string by streaming its buffer, so binary bytes and newlines come
// back exactly as written.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the built command-line tool as a child process. Each test has its own temporary directory,
// which the tool is given as XDG_RUNTIME_DIR, so in development mode it looks for the daemon
// socket inside that directory.
class DaemonBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(program)) {
            GTEST_SKIP() << "the command-line tool is not built";
        }
    }

    // Answers every request with `reply`.
    void serve(DaemonResponse reply) {
        // The socket name must be the development-mode name the tool looks for under
        // XDG_RUNTIME_DIR. Any earlier listener must be reset first, because the new one is built
        // before the old one is released and would find the path taken.
        listener = std::make_unique<Listener>(loop.executor(), dir.path() / "com.copperfen.Tallowick.daemon.dev.sock");
        listener->start([reply](std::shared_ptr<Connection> connection) {
            // The request payload is ignored, so every request, whatever the command, gets the
            // same encoded reply.
            connection->start({[reply](std::string, Reply r) { r.send(XPCCodec::encode(reply)); }, {}, {}});
        });
    }

    Outcome run(const std::string& arguments) {
        const auto out = dir.path() / "out";
        const auto err = dir.path() / "err";
        // The runtime directory, the program and the output files are single-quoted for the shell,
        // while `arguments` is spliced in bare so that it can carry several words.
        const std::string command = "TALLOWICK_DEV=1 XDG_RUNTIME_DIR='" + dir.path().string() + "' '" +
                                    program.string() + "' " + arguments + " >'" + out.string() + "' 2>'" +
                                    err.string() + "'";
        // Blocks until the tool exits. Meanwhile the loop thread serves its connection, and the
        // result is a wait status, not the exit code.
        const int status = std::system(command.c_str());
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    }

    std::filesystem::path program = std::filesystem::path(TALLOWICK_BINARY_DIR) / "tallowick_cli" / "tallowick-cli";
    TempDirectory dir;
    LoopThread loop;
    std::unique_ptr<Listener> listener;
};

// With no listener there is no socket file, so connecting fails with ENOENT. The tool prefixes
// that error and exits with 50.
TEST_F(DaemonBridgeTest, WithNoDaemonReloadSaysUnreachableAndExitsWith50) {
    Outcome outcome = run("reload");
    EXPECT_EQ(outcome.status, 50);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tallowick: Tallowick daemon unreachable: No such file or directory\n");
}

TEST_F(DaemonBridgeTest, ErrorRepliesBecomeTheMessageAndTheExitStatus) {
    struct Case {
        const char* what;
        DaemonResponse reply;
        int status;
        const char* err;
    };
    // Traced cases: an error code of 20 becomes exit status 20, while 99 and 0 both become 1. Ok
    // and Pong both give 0 and no output.
    const Case cases[] = {
        {"a refusal", DaemonResponse::Error{20, "Root required"}, 20, "tallowick: Root required\n"},
        {"a code that is no exit code", DaemonResponse::Error{99, "odd"}, 1, "tallowick: odd\n"},
        // A refusal must not pass for success.
        {"a refusal with code 0", DaemonResponse::Error{0, "zero"}, 1, "tallowick: zero\n"},
        {"success", DaemonResponse::Ok{}, 0, ""},
        {"any other reply is success too", DaemonResponse::Pong{1, "0.1.4"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.reply);
        Outcome outcome = run("reload");
        // Removes the socket file before the next case binds the same path again.
        listener.reset();
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST_F(DaemonBridgeTest, AReplyThatDoesNotReadEndsWith50) {
    // "{}" has no key, and the codec wants exactly one, so the tool reports its decoding error and
    // exits with 50.
    listener = std::make_unique<Listener>(loop.executor(), dir.path() / "com.copperfen.Tallowick.daemon.dev.sock");
    listener->start([](std::shared_ptr<Connection> connection) {
        connection->start({[](std::string, Reply r) { r.send("{}"); }, {}, {}});
    });
    Outcome outcome = run("reload");
    EXPECT_EQ(outcome.status, 50);
    EXPECT_EQ(outcome.err, "tallowick: Invalid reply from daemon: Invalid number of keys found, expected one.\n");
}

} // namespace
} // namespace tallowick
