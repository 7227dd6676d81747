// Button actions against recorded desktop services, and user scripts run
// for real through the process runner.

#include "TallowickAgent/ActionExecutor.hpp"

#include "AgentTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/Platform/UserDatabase.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tallowick {
namespace {

using namespace agenttest;

// Reads the whole file into a string; a file that cannot be opened gives an empty string, so a
// script that never wrote shows up as a mismatch.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs an asio io_context on its own thread for the executor, while a pumped loop delivers the
// answers on the test thread.
class ActionExecutorTest : public ::testing::Test {
protected:
    // The recorder is shared across the process, so each test starts with no events.
    ActionExecutorTest() { LogRecorder::shared().clear(); }
    ~ActionExecutorTest() override {
        // Dropping the work guard lets run() return once idle, stop() ends it even with handlers
        // pending, and the join must come last because a joinable thread cannot be destroyed.
        work.reset();
        io.stop();
        thread.join();
    }

    std::shared_ptr<ActionExecutor> executor(std::vector<Script> scripts = {},
                                             std::optional<std::string> workflow = "patch") {
        // Every executor uses run ID "run-7", which lines() checks on each event, and takes the
        // recording desktop, the pumped loop, the io executor, the script folder and a fixed user
        // name.
        return std::make_shared<ActionExecutor>(
            scripts, "run-7", workflow,
            ActionSurroundings{desktop, loop, io.get_executor(), scriptFolder, "sam"});
    }

    // Presses a button with these actions and waits for the answer.
    std::optional<bool> press(const std::shared_ptr<ActionExecutor>& target, std::vector<Action> actions,
                              FieldValueMap fields = {}, PressCause cause = PressCause::person) {
        std::optional<bool> answer;
        // The button's ID "go" is what scripts see as TALLOWICK_BUTTON.
        target->perform(DialogButton("go", LocalizedText("Go"), DialogButtonRole::primary, std::move(actions)), fields,
                        std::nullopt, cause, [&](bool succeeded) { answer = succeeded; });
        // Pumps the loop until the callback has set answer; the callback writes to this local, so
        // press must not return earlier.
        loop->runUntil([&] { return answer.has_value(); });
        return answer;
    }

    // Keeps action-category messages at one level, in log order, and fails the test if any of them
    // carries another run ID.
    std::vector<std::string> lines(LogLevel level) const {
        std::vector<std::string> found;
        for (const LogEvent& event : LogRecorder::shared().events()) {
            if (event.level == level && event.category == LogCategory::action) {
                EXPECT_EQ(event.runID, "run-7");
                found.push_back(event.message);
            }
        }
        return found;
    }

    test::TempDirectory folder{"tallowick-actions"};
    // Declared after folder because it is built from it; members are set up in declaration order.
    std::filesystem::path scriptFolder = folder / "scripts";
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<PumpedLoop> loop = std::make_shared<PumpedLoop>();
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Declared last, so io and its work guard exist before the thread starts running io; the guard
    // keeps run() from returning while it has nothing to do.
    std::thread thread{[this] { io.run(); }};

    // Tests later check this folder is empty, to show each script file was removed.
    void SetUp() override { std::filesystem::create_directories(scriptFolder); }
};

TEST_F(ActionExecutorTest, ButtonsWithoutUserActionsSucceedSilently) {
    auto target = executor();
    EXPECT_EQ(press(target, {}), true);
    // Deferral, policy, state, completion, and a script ID that is not in the executor's list all
    // leave the answer true with no log events and no openings.
    EXPECT_EQ(press(target, {Action::Deferral{}, Action::JamfPolicy{"x"}, Action::SetState{"k", "v"},
                             Action::CompleteWorkflow{}, Action::RunScript{"root-only"}}),
              true);
    EXPECT_TRUE(LogRecorder::shared().events().empty());
    EXPECT_TRUE(desktop->opened.empty());
}

TEST_F(ActionExecutorTest, AnInvalidTargetIsLoggedAndTheOtherActionsStillRun) {
    auto target = executor();
    // Each invalid target is logged and turns the answer false, but the clipboard copy and the
    // valid URL after them still run.
    EXPECT_EQ(press(target, {Action::OpenURL{"not a url"}, Action::CopyToClipboard{"ticket 42"},
                             Action::OpenSettings{"nope"}, Action::OpenURL{"https://intranet.example/help"}}),
              false);
    EXPECT_EQ(lines(LogLevel::error),
              (std::vector<std::string>{"Invalid target: not a url", "Invalid target: settings pane nope"}));
    EXPECT_EQ(lines(LogLevel::info), (std::vector<std::string>{"Opened https://intranet.example/help"}));
    EXPECT_EQ(desktop->clipboard, (std::vector<std::string>{"ticket 42"}));
    EXPECT_EQ(desktop->opened, (std::vector<std::string>{"https://intranet.example/help"}));
}

TEST_F(ActionExecutorTest, SettingsAndFilesGoToTheDesktopAsLinks) {
    auto target = executor();
    EXPECT_EQ(press(target, {Action::OpenSettings{"WiFi"}, Action::OpenFile{"~/Documents/read me.pdf"}}), true);
    const std::string home = expandTilde("~");
    EXPECT_EQ(desktop->opened, (std::vector<std::string>{"x-apple.systempreferences:com.apple.wifi-settings-extension",
                                                         "file://" + home + "/Documents/read%20me.pdf"}));
    // The desktop now reports that opening failed, which turns the answer false and logs "Failed
    // to open" with the link.
    desktop->openAnswer = false;
    EXPECT_EQ(press(target, {Action::OpenFile{"~/gone"}}), false);
    EXPECT_EQ(lines(LogLevel::error).back(), "Failed to open file://" + home + "/gone");
}

TEST_F(ActionExecutorTest, ApplicationsByPathOrIdentifier) {
    desktop->applications["org.gnome.Totem"] = "/usr/share/applications/org.gnome.Totem.desktop";
    auto target = executor();
    // Neither an identifier nor a path is given: logged as not found with "?" as the name.
    EXPECT_EQ(press(target, {Action::OpenApp{std::nullopt, std::nullopt, {}}}), false);
    // With both given, the path is the one launched, with its arguments, and the log names its
    // last component.
    EXPECT_EQ(press(target, {Action::OpenApp{"org.gnome.Totem", "/opt/tool/bin/tool", {"--x"}}}), true);
    // The identifier is looked up in the desktop's application table and launched with the
    // arguments after it.
    EXPECT_EQ(press(target, {Action::OpenApp{"org.gnome.Totem", std::nullopt, {"a", "b"}}}), true);
    EXPECT_EQ(press(target, {Action::OpenApp{"missing.app", std::nullopt, {}}}), false);
    // From here launches are still recorded, but each reports this error.
    desktop->launchError = "No such file or directory";
    EXPECT_EQ(press(target, {Action::OpenApp{std::nullopt, "/nowhere/tool", {}}}), false);
    EXPECT_EQ(desktop->launched, (std::vector<std::string>{"/opt/tool/bin/tool --x",
                                                           "/usr/share/applications/org.gnome.Totem.desktop a b",
                                                           "/nowhere/tool"}));
    EXPECT_EQ(lines(LogLevel::error),
              (std::vector<std::string>{"Application not found: ?", "Application not found: missing.app",
                                        "Opening /nowhere/tool failed: No such file or directory"}));
    EXPECT_EQ(lines(LogLevel::info), (std::vector<std::string>{"Opened app tool", "Opened app org.gnome.Totem.desktop"}));
}

TEST_F(ActionExecutorTest, SessionRequestsUseTheirCodes) {
    auto target = executor();
    EXPECT_EQ(press(target, {Action::Restart{false}, Action::Restart{true}, Action::Logout{false}, Action::Logout{true},
                             Action::Shutdown{false}, Action::Shutdown{true}}),
              true);
    // One code per request in press order; both restart variants record the same code.
    EXPECT_EQ(desktop->sessionRequests, (std::vector<std::string>{"rrst", "rrst", "rlgo", "logo", "shut", "rsdn"}));
    EXPECT_EQ(lines(LogLevel::info),
              (std::vector<std::string>{"Requested restart", "Requested restart (with confirmation)", "Requested logout",
                                        "Requested logout (with confirmation)", "Requested shutdown",
                                        "Requested shutdown (with confirmation)"}));
    // A refused request is logged and leaves the answer alone.
    desktop->sessionError = "org.freedesktop.DBus.Error.AccessDenied: not allowed";
    // The refused logout still leaves the answer true; only the error line records it.
    EXPECT_EQ(press(target, {Action::Logout{true}}), true);
    EXPECT_EQ(lines(LogLevel::error),
              (std::vector<std::string>{"logout request failed: org.freedesktop.DBus.Error.AccessDenied: not allowed"}));
}

// A user-run script with inline content, no path and a 30 s limit.
Script inlineScript(const std::string& id, const std::string& content) {
    Script script;
    script.id = id;
    script.runAs = ScriptRunAs::user;
    script.content = content;
    script.timeoutSeconds = 30;
    return script;
}

TEST_F(ActionExecutorTest, AnInlineScriptRunsWithTheRunsEnvironmentFromAPrivateFile) {
    const auto out = folder / "out";
    // The script copies its own file ($0) to out.self, writes its environment to out and writes
    // its file's mode to out.mode.
    const std::string body = "cat \"$0\" > " + out.string() + ".self\n"
                             "printf '%s|%s|%s|%s|%s' \"$TALLOWICK_BUTTON\" \"$TALLOWICK_RUN\" \"$TALLOWICK_WORKFLOW\" "
                             "\"$TALLOWICK_USER\" \"$TALLOWICK_FIELD_EMAIL\" > " + out.string() + "\n"
                             "stat -c %a \"$0\" > " + out.string() + ".mode\n";
    // Two scripts share the ID "collect"; the logged exit 0 shows the first was run, not the one
    // that exits 9. No workflow is given, so TALLOWICK_WORKFLOW is empty.
    auto target = executor({inlineScript("collect", body), inlineScript("collect", "exit 9")}, std::nullopt);
    EXPECT_EQ(press(target, {Action::RunScript{"collect"}}, {{"email", "sam@example.org"}}), true);
    // Button ID, run ID, empty workflow, user name and the email field, in that order.
    EXPECT_EQ(readText(out), "go|run-7||sam|sam@example.org");
    // Content without its own interpreter line is written with "#!/bin/sh\n" put in front.
    EXPECT_EQ(readText(out.string() + ".self"), "#!/bin/sh\n" + body);
    EXPECT_EQ(readText(out.string() + ".mode"), "700\n");
    // The file is gone after the run.
    EXPECT_TRUE(std::filesystem::is_empty(scriptFolder));
    EXPECT_EQ(lines(LogLevel::info), (std::vector<std::string>{"User script 'collect' exited 0"}));
}

// As a root script does, a user script tells a time-out's press from a
// person's.
TEST_F(ActionExecutorTest, AUserScriptLearnsWhetherTheTimeOutPressedTheButton) {
    const auto out = folder / "out";
    // Appends, so the two runs below leave "false" then "true" in one file.
    auto target = executor({inlineScript("note", "printf %s \"$TALLOWICK_TIMED_OUT\" >> " + out.string() + "\n")});
    EXPECT_EQ(press(target, {Action::RunScript{"note"}}), true);
    EXPECT_EQ(press(target, {Action::RunScript{"note"}}, {}, PressCause::timeout), true);
    EXPECT_EQ(readText(out), "falsetrue");
}

TEST_F(ActionExecutorTest, ScriptStatusesDecideTheAnswer) {
    // The content carries its own interpreter line, and its exit status 3 turns the answer false.
    Script interpreter = inlineScript("python", "#!/bin/sh -e\nexit 3\n");
    Script byPath = inlineScript("by-path", "echo never written");
    byPath.path = "/bin/true";
    Script missing = inlineScript("missing", "");
    missing.content.reset();
    missing.path = (folder / "no-such-program").string();
    auto target = executor({interpreter, byPath, missing});
    // The by-path script still runs and logs exit 0 after the first one failed.
    EXPECT_EQ(press(target, {Action::RunScript{"python"}, Action::RunScript{"by-path"}}), false);
    EXPECT_EQ(lines(LogLevel::error), (std::vector<std::string>{"User script 'python' exited 3"}));
    EXPECT_EQ(lines(LogLevel::info), (std::vector<std::string>{"User script 'by-path' exited 0"}));
    EXPECT_TRUE(std::filesystem::is_empty(scriptFolder));

    LogRecorder::shared().clear();
    EXPECT_EQ(press(target, {Action::RunScript{"missing"}}), false);
    ASSERT_EQ(lines(LogLevel::error).size(), 1u);
    // rfind with start 0 returns 0 only when the message starts with this prefix; the rest is the
    // launch error.
    EXPECT_EQ(lines(LogLevel::error)[0].rfind("User script 'missing' failed: Failed to launch: ", 0), 0u)
        << lines(LogLevel::error)[0];
}

TEST_F(ActionExecutorTest, AScriptFolderThatIsNotPrivateIsRefused) {
    const auto open = folder / "open";
    std::filesystem::create_directories(open);
    std::filesystem::create_symlink(open, folder / "link");
    // No script folder is given, so the executor uses the runtime folder from XDG_RUNTIME_DIR.
    auto target = std::make_shared<ActionExecutor>(
        std::vector<Script>{inlineScript("s", "exit 0")}, "run-7", std::nullopt,
        ActionSurroundings{desktop, loop, io.get_executor(), std::nullopt, "sam"});
    ::setenv("XDG_RUNTIME_DIR", (folder / "link").c_str(), 1);
    // A runtime folder whose "tallowick" is a link elsewhere: refused.
    std::filesystem::create_symlink(open, folder / "link" / "tallowick");
    // XDG_RUNTIME_DIR is a link to open, and open/tallowick links back to open, so writing the
    // script there would land in open.
    EXPECT_EQ(press(target, {Action::RunScript{"s"}}), false);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The variable is already unset here, so a failed ASSERT does not leave it set for later
    // tests. The only entry allowed in open is the tallowick link, which sits there because link
    // resolves to open.
    ASSERT_EQ(lines(LogLevel::error).size(), 1u);
    EXPECT_EQ(lines(LogLevel::error)[0].rfind("Cannot write user script: ", 0), 0u) << lines(LogLevel::error)[0];
    // Nothing was written through the link.
    for (const auto& entry : std::filesystem::directory_iterator(open))
        EXPECT_EQ(entry.path().filename(), "tallowick");
}

} // namespace
} // namespace tallowick
