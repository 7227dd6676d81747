#include "tallowickd/ScriptRunner.hpp"

#include "Support/Namespaces.hpp"
#include "Support/Polling.hpp"
#include "Support/RecordingLog.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace tallowick;
using tallowick::testing::RecordingLog;

namespace {

namespace fs = std::filesystem;

// Root scripts are judged by who owns every directory above them, so each
// case runs in a child with a private, root-owned 0755 /tmp.
std::string inPrivateTmp(const std::function<std::string()>& check)
{
    const auto out = tallowick::testing::runInPrivateMounts([&] {
        if (!tallowick::testing::privateTmp())
            return std::string("no private /tmp");
        ::unsetenv("TALLOWICK_DEV");
        return check();
    });
    if (!out)
        return "SKIP";
    return *out;
}

void writeFile(const fs::path& file, const std::string& text, mode_t mode)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

template <class T>
T await(asio::awaitable<T> work)
{
    asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error)
            result.emplace(std::move(value));
    });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

ScriptRunner runnerWith(RecordingLog& log)
{
    Paths paths{"/tmp/data", "/tmp/data/ManagedPreferences", std::nullopt};
    fs::create_directories("/tmp/data");
    ScriptRunner runner{paths, &log.log(), {}};
    runner.timing.killDelay = std::chrono::milliseconds(200);
    runner.timing.drainDelay = std::chrono::milliseconds(200);
    return runner;
}

Script pathScript(const std::string& id, const std::string& path)
{
    Script script;
    script.id = id;
    script.path = path;
    return script;
}

std::string outcome(const ScriptRunner& runner, Script script, std::map<std::string, std::string> environment = {})
{
    try {
        ProcessOutput out = await(runner.run(std::move(script), std::move(environment), "RUN-1", "wf"));
        return "status " + std::to_string(out.status) + (out.timedOut ? " timed out" : "") + "\n" + out.stdout;
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

#define SKIP_WITHOUT_NAMESPACES(text) \
    if ((text) == "SKIP")             \
    GTEST_SKIP() << "needs root and mount namespaces"

// The script sees PATH, LANG and the given variables, and nothing of the
// daemon's own environment.
TEST(ScriptRunner, EnvironmentIsExactlyTheBaseAndTheGivenVariables)
{
    const std::string text = inPrivateTmp([] {
        ::setenv("DAEMON_SECRET", "leak", 1);
        ::setenv("PATH", "/somewhere/else", 1);
        RecordingLog log;
        const ScriptRunner runner = runnerWith(log);
        writeFile("/tmp/safe/printenv", "#!/bin/sh\nexec /usr/bin/env\n", 0755);
        return outcome(runner, pathScript("env", "/tmp/safe/printenv"),
                       {{"TALLOWICK_RUN", "RUN-1"}, {"TALLOWICK_FIELD_NAME", "Ann"}});
    });
    SKIP_WITHOUT_NAMESPACES(text);
    std::istringstream lines(text);
    std::string status;
    std::getline(lines, status);
    EXPECT_EQ(status, "status 0");
    std::set<std::string> variables;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("PWD=", 0) != 0)  // the shell's own
            variables.insert(line);
    EXPECT_EQ(variables, (std::set<std::string>{"LANG=en_US.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                                "TALLOWICK_FIELD_NAME=Ann", "TALLOWICK_RUN=RUN-1"}));
}

// A time limit ends the script and what it started in the background.
TEST(ScriptRunner, TimeLimitEndsTheWholeGroupAndIsLogged)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        const ScriptRunner runner = runnerWith(log);
        writeFile("/tmp/safe/slow", "#!/bin/sh\n/bin/sleep 30 &\necho $! > /tmp/safe/child\nwait\n", 0755);
        Script script = pathScript("slow", "/tmp/safe/slow");
        script.timeoutSeconds = 1;
        // A busy machine may end the script before it started its child:
        // such a run shows nothing about the child, and is made again.
        std::string out;
        pid_t child = 0;
        for (int attempt = 0; attempt < 10 && child <= 0; ++attempt) {
            fs::remove("/tmp/safe/child");
            out = outcome(runner, script);
            std::ifstream("/tmp/safe/child") >> child;
        }
        if (child <= 0)
            return out + "the script never started its child\n" + log.joined();
        // Killed with its group: gone, or a zombie nobody reaped yet.
        auto gone = [child] {
            std::string state;
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string ignored;
            stat >> ignored >> ignored >> state;
            return !stat || state == "Z";
        };
        const bool childGone = test::waitUntil(gone, std::chrono::seconds(20));
        return out + (childGone ? "child gone\n" : "child alive\n") + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_NE(text.find("status 15 timed out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("child gone\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO Running script 'slow' as root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR Script 'slow' exited 15 (timed out)\n"), std::string::npos) << text;
}

// Who could have changed the file decides, at every level, links included.
TEST(ScriptRunner, OwnershipRulesForScriptFiles)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        const ScriptRunner runner = runnerWith(log);
        writeFile("/tmp/safe/bin/good", "#!/bin/sh\necho \"ran $0\"\n", 0755);
        writeFile("/tmp/safe/bin/shared", "#!/bin/sh\necho no\n", 0775);
        writeFile("/tmp/open/script", "#!/bin/sh\necho no\n", 0755);
        ::chmod("/tmp/open", 0777);
        fs::create_directories("/tmp/drop");
        ::chmod("/tmp/drop", 01777);
        fs::create_symlink("/tmp/safe/bin/good", "/tmp/drop/link");
        fs::create_symlink("bin/good", "/tmp/safe/relative");
        fs::create_symlink("bin/gone/x", "/tmp/safe/dangling");
        writeFile("/tmp/user/script", "#!/bin/sh\necho no\n", 0755);
        ::chown("/tmp/user", 1001, 1001);
        writeFile("/tmp/safe/theirs", "#!/bin/sh\necho no\n", 0755);
        ::chown("/tmp/safe/theirs", 1001, 1001);

        std::string out;
        for (const char* path : {"/tmp/safe/bin/good", "/tmp/safe/bin/../bin/./good", "/tmp/safe/relative",
                                 "/tmp/safe/bin/shared", "/tmp/open/script", "/tmp/drop/link", "/tmp/user/script",
                                 "/tmp/safe/theirs", "/tmp/none/x", "/tmp/safe/bin/missing", "/tmp/safe/dangling"}) {
            out += std::string(path) + " -> " + outcome(runner, pathScript("s", path));
            if (out.back() != '\n')
                out += "\n";
        }
        ::setenv("TALLOWICK_DEV", "1", 1);
        out += "dev: " + std::string(ScriptRunner::checkOwnership("/tmp/none/x") ? "refused" : "accepted") + "\n";
        return out;
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text,
              "/tmp/safe/bin/good -> status 0\nran /tmp/safe/bin/good\n"
              "/tmp/safe/bin/../bin/./good -> status 0\nran /tmp/safe/bin/good\n"
              "/tmp/safe/relative -> status 0\nran /tmp/safe/bin/good\n"
              "/tmp/safe/bin/shared -> error: Refusing to run script: /tmp/safe/bin/shared is writable by group or others\n"
              "/tmp/open/script -> error: Refusing to run script: /tmp/open is writable by group or others\n"
              "/tmp/drop/link -> error: Refusing to run script: /tmp/drop is writable by group or others\n"
              "/tmp/user/script -> error: Refusing to run script: /tmp/user is not owned by root\n"
              "/tmp/safe/theirs -> error: Refusing to run script: /tmp/safe/theirs is not owned by root\n"
              "/tmp/none/x -> error: Refusing to run script: /tmp/none/x does not exist\n"
              "/tmp/safe/bin/missing -> error: Refusing to run script: /tmp/safe/bin/missing does not exist\n"
              "/tmp/safe/dangling -> error: Refusing to run script: /tmp/safe/bin/gone/x does not exist\n"
              "dev: accepted\n");
}

// Inline scripts: written private, run once, gone afterwards; placeholders
// expand in arguments only.
TEST(ScriptRunner, InlineScriptsRunFromAPrivateFileThatIsRemovedAfterwards)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        const ScriptRunner runner = runnerWith(log);
        Script script;
        script.id = "inline";
        script.content = "echo \"{{field.EMAIL}} $1 $2\"\nls -l \"$0\" | cut -c1-10\n";
        script.arguments = {"{{field.EMAIL}}", "[{{user.fullName}}]"};
        std::string out = outcome(runner, script, {{"TALLOWICK_FIELD_EMAIL", "a@b.c"}});
        Script empty;
        empty.id = "empty";
        out += outcome(runner, empty);
        Script bad;
        bad.id = "bad";
        bad.content = "exit 2";
        out += outcome(runner, bad);
        Script user;
        user.id = "mine";
        user.runAs = ScriptRunAs::user;
        out += outcome(runner, user) + "\n";
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/tmp/data/tmp"))
            ++left;
        struct stat info {};
        ::stat("/tmp/data/tmp", &info);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", info.st_mode & 07777);
        return out + "left " + std::to_string(left) + " mode " + mode + "\n" + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text,
              "status 0\n{{field.EMAIL}} a@b.c []\n-rwx------\n"
              "status 0\n"
              "status 2\n"
              "error: Script 'mine' is RunAs user and cannot run in the daemon\n"
              "left 0 mode 700\n"
              "INFO Running script 'inline' as root\n"
              "INFO Script 'inline' exited 0\n"
              "DEBUG stdout: {{field.EMAIL}} a@b.c []\n-rwx------\n\n"
              "INFO Running script 'empty' as root\n"
              "INFO Script 'empty' exited 0\n"
              "INFO Running script 'bad' as root\n"
              "ERROR Script 'bad' exited 2\n");
}

TEST(ScriptRunner, DeviceManagementPolicy)
{
    const std::string text = inPrivateTmp([] {
        RecordingLog log;
        const ScriptRunner runner = runnerWith(log);
        std::string out;
        out += std::to_string(await(runner.jamfPolicy("patch", "/tmp/safe/missing", "RUN-1", "wf"))) + "\n";
        writeFile("/tmp/safe/jamf", "#!/bin/sh\necho \"$@\"\nexit 3\n", 0755);
        out += std::to_string(await(runner.jamfPolicy("patch now", "/tmp/safe/jamf", std::nullopt, std::nullopt))) + "\n";
        writeFile("/tmp/open/jamf", "#!/bin/sh\nexit 0\n", 0755);
        ::chmod("/tmp/open", 0777);
        out += std::to_string(await(runner.jamfPolicy("x", "/tmp/open/jamf", std::nullopt, std::nullopt))) + "\n";
        return out + log.joined();
    });
    SKIP_WITHOUT_NAMESPACES(text);
    EXPECT_EQ(text,
              "127\n3\n127\n"
              "ERROR Jamf binary not found at /tmp/safe/missing; cannot run policy event 'patch'\n"
              "INFO jamf policy -event patch now\n"
              "ERROR jamf policy -event patch now exited 3\n"
              "DEBUG policy -event patch now\n\n"
              "ERROR Refusing to run the Jamf binary: /tmp/open is writable by group or others\n"
              "ERROR Jamf binary not found at /tmp/open/jamf; cannot run policy event 'x'\n");
}

TEST(ScriptRunner, RunEnvironmentLeavesOutSecureFieldsAndForgedNames)
{
    Dialog dialog("d", LocalizedText("T"));
    dialog.fields.push_back(Field("reply", FieldType::secure, LocalizedText("Reply")));
    dialog.fields.push_back(Field("name", FieldType::text, LocalizedText("Name")));
    RunResult result;
    result.runID = "RUN";
    result.dialogID = "d";
    result.outcome = RunOutcome::button;
    result.fields = {{"name", "Ann"}, {"reply", "secret"}, {"straße", "x"}, {"A=B", "forged"}};
    const auto environment = scriptEnvironment(result, dialog);
    EXPECT_EQ(environment, (std::map<std::string, std::string>{{"TALLOWICK_BUTTON", ""},
                                                               {"TALLOWICK_FIELD_NAME", "Ann"},
                                                               {"TALLOWICK_FIELD_STRASSE", "x"},
                                                               {"TALLOWICK_OUTCOME", "button"},
                                                               {"TALLOWICK_RUN", "RUN"},
                                                               {"TALLOWICK_USER", ""},
                                                               {"TALLOWICK_WORKFLOW", ""}}));
    EXPECT_EQ(templateContext(environment), (TemplateTable{{"field.NAME", "Ann"}, {"field.STRASSE", "x"}}));
}

}  // namespace
