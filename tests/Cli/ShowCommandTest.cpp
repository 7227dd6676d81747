// `tallowick show` as the real program against a stand-in daemon: the dialog
// it builds and sends, the exit status of each answer, and the local
// failures that never reach the daemon.

#include "Cli/StandInDaemon.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace tallowick::test {
namespace {

using ShowCommand = StandInDaemon;

// Every result built here has run "R1" and dialog "d", which is the runID the tests then look for
// in the printed JSON; only the button and the outcome change, and exitCode keeps its default.
RunResult pressed(const std::string& button) {
    RunResult result;
    result.runID = "R1";
    result.dialogID = "d";
    result.button = button;
    result.outcome = RunOutcome::button;
    return result;
}

// Builds a result with no button, for outcomes other than a press. Its exitCode matters only for
// RunOutcome::error: the exit-status table below expects a code of 40 to come out as 40 and a code
// of 77 to come out as 1.
RunResult ended(RunOutcome outcome, std::int32_t exitCode = 0) {
    RunResult result;
    result.runID = "R1";
    result.dialogID = "d";
    result.outcome = outcome;
    result.exitCode = exitCode;
    return result;
}

// Yields nothing both when no request reached the server and when the last request was not a Show,
// so ASSERT_TRUE on its result fails in either case.
std::optional<ShowRequest> sentRequest(const std::optional<DaemonRequest>& request) {
    const auto* show = request ? request->as<DaemonRequest::Show>() : nullptr;
    if (!show)
        return std::nullopt;
    return show->request;
}

TEST_F(ShowCommand, a_title_alone_sends_a_window_dialog_with_one_OK_button_and_prints_the_answer) {
    // The reply is installed before the tool runs, because the child connects and sends as soon as
    // it starts.
    serve(DaemonResponse::Result{pressed("button1")});
    ChildResult r = run({"show", "--title", "Hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"button\": \"button1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"outcome\": \"button\""), std::string::npos) << r.out;

    // run() has returned by now, so the last request received is the one this show sent.
    const std::optional<ShowRequest> sent = sentRequest(received());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->wait);
    const Dialog& dialog = sent->dialog;
    // The dialog id is made by the tool as "cli-" followed by eight uppercase hexadecimal digits,
    // so `expected` copies it and the comparison below judges everything else.
    EXPECT_TRUE(std::regex_match(dialog.id, std::regex("cli-[0-9A-F]{8}"))) << dialog.id;
    Dialog expected(dialog.id, LocalizedText("Hello"));
    expected.buttons = {DialogButton("button1", LocalizedText("OK"), DialogButtonRole::primary, {}, true, true)};
    EXPECT_EQ(dialog, expected);
    EXPECT_EQ(dialog.style, DialogStyle::window);
    // The window defaults are checked one by one: a countdown is shown, the timeout is 0, and the
    // dialog is movable and always on top but cannot be closed.
    EXPECT_TRUE(dialog.showCountdown);
    EXPECT_EQ(dialog.timeoutSeconds, 0);
    EXPECT_TRUE(dialog.movable);
    EXPECT_TRUE(dialog.alwaysOnTop);
    EXPECT_FALSE(dialog.allowClose);
}

TEST_F(ShowCommand, the_exit_status_follows_the_answer_and_the_dialog_shown) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        RunResult result;
        int status;
    };
    // `two` adds a second button. `oneAndThree` names only a third, which the tool sends as the
    // second of two buttons.
    const std::vector<std::string> two = {"show", "--title", "T", "--button2", "No"};
    const std::vector<std::string> oneAndThree = {"show", "--title", "T", "--button3", "Later"};
    // Exit statuses: 0 for the primary button; 2 for any other button the dialog has; 3 for a
    // button id it lacks; 4 for a timeout; 5 for dismissed or cancelled; 6 for deferred. An error
    // run passes a known code such as 40 through, and an unknown code such as 77 becomes 1.
    const Case cases[] = {
        {"primary", two, pressed("button1"), 0},
        {"secondary", two, pressed("button2"), 2},
        {"third without a second", oneAndThree, pressed("button3"), 2},
        {"a button the dialog lacks", two, pressed("button9"), 3},
        {"timeout", two, ended(RunOutcome::timeout), 4},
        {"dismissed", two, ended(RunOutcome::dismissed), 5},
        {"cancelled", two, ended(RunOutcome::cancelled), 5},
        {"deferred", two, ended(RunOutcome::deferred), 6},
        {"error with a known code", two, ended(RunOutcome::error, 40), 40},
        {"error with another code", two, ended(RunOutcome::error, 77), 1},
    };
    // Each case installs its own reply on the running server, then starts a fresh tool.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(DaemonResponse::Result{c.result});
        ChildResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Whatever the status, the answer is printed on stdout as JSON that carries the run's
        // identifier.
        EXPECT_NE(r.out.find("\"runID\": \"R1\""), std::string::npos) << r.out;
        // Only the `oneAndThree` case inspects the dialog that was sent. Its button3 sits at index
        // 1 with the secondary role and does not validate.
        if (c.args != oneAndThree)
            continue;
        const std::optional<ShowRequest> sent = sentRequest(received());
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->dialog.buttons.size(), 2u);
        EXPECT_EQ(sent->dialog.buttons[1].id, "button3");
        EXPECT_EQ(sent->dialog.buttons[1].label, LocalizedText("Later"));
        EXPECT_EQ(sent->dialog.buttons[1].role, DialogButtonRole::secondary);
        EXPECT_FALSE(sent->dialog.buttons[1].validates);
    }
}

TEST_F(ShowCommand, no_wait_prints_the_run_identifier) {
    // With --no-wait the daemon's Queued identifier is printed alone on stdout and the status is
    // 0.
    serve(DaemonResponse::Queued{"5E1F0A2B-0000-4000-8000-000000000001"});
    ChildResult r = run({"show", "--title", "T", "--no-wait"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "5E1F0A2B-0000-4000-8000-000000000001\n");
    const std::optional<ShowRequest> sent = sentRequest(received());
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->wait);
}

TEST_F(ShowCommand, only_variables_named_TALLOWICK_VAR_travel) {
    serve(DaemonResponse::Queued{"R"});
    // The prefix test is case-sensitive and needs the underscore: the lower-case variable and
    // TALLOWICK_VARX do not travel, while a variable with an empty value does.
    ChildResult r = run({"show", "--title", "T", "--no-wait"},
                        {"TALLOWICK_VAR_ticket=INC-42", "TALLOWICK_VAR_EMPTY=", "tallowick_var_lower=no",
                         "TALLOWICK_VARX=no"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::optional<ShowRequest> sent = sentRequest(received());
    ASSERT_TRUE(sent);
    // Variables keep their full names, prefix included, and an empty value is sent as an empty
    // string.
    const std::map<std::string, std::string> expected = {{"TALLOWICK_VAR_EMPTY", ""},
                                                         {"TALLOWICK_VAR_ticket", "INC-42"}};
    EXPECT_EQ(sent->environment, expected);
}

TEST_F(ShowCommand, options_override_the_dialog_of_a_file_or_of_inline_JSON) {
    serve(DaemonResponse::Queued{"R"});
    // The inline dialog supplies id "j" and a single button "go". The options that follow replace
    // its fields one by one.
    const std::string json = R"({"ID": "j", "Title": "From JSON", "Buttons": [{"ID": "go", "Label": "Go"}]})";
    // "--button1 Ignored" leaves the JSON's own button list in place. The message holds both a
    // backslash-n pair and a real newline, and both arrive as newlines.
    ChildResult r = run({"show", "--json", json, "--title", "New", "--button1", "Ignored", "--message",
                         "one\\ntwo\nthree", "--subtitle", "Sub", "--style", "fullscreen", "--priority", "high",
                         "--size", "large", "--timeout", "-5", "--timeout-button", "go", "--icon", "sf:bell",
                         "--no-wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::optional<ShowRequest> sent = sentRequest(received());
    ASSERT_TRUE(sent);
    const Dialog& d = sent->dialog;
    EXPECT_EQ(d.id, "j");
    EXPECT_EQ(d.title, LocalizedText("New"));
    EXPECT_EQ(d.subtitle, std::optional<LocalizedText>(LocalizedText("Sub")));
    EXPECT_EQ(d.message, std::optional<LocalizedText>(LocalizedText("one\ntwo\nthree")));
    EXPECT_EQ(d.style, DialogStyle::fullscreen);
    EXPECT_EQ(d.priority, Priority::high);
    EXPECT_EQ(d.size, DialogSize::large);
    // The tool sends the negative timeout as given.
    EXPECT_EQ(d.timeoutSeconds, -5);
    EXPECT_EQ(d.timeoutButtonID, std::optional<std::string>("go"));
    EXPECT_EQ(d.icon, MediaRef::shorthand("sf:bell"));
    // The JSON's button survives with its label "Go", so --button1 did not replace it.
    ASSERT_EQ(d.buttons.size(), 1u);
    EXPECT_EQ(d.buttons[0].label, LocalizedText("Go"));
}

TEST_F(ShowCommand, a_file_wins_over_inline_JSON_and_may_be_a_document_with_one_dialog) {
    serve(DaemonResponse::Queued{"R"});
    // The file is a whole document holding one dialog plus a workflow. Its single dialog is the
    // one sent, and the --json given with it is not used.
    const std::filesystem::path file = dir_.path() / "config.json";
    std::ofstream(file) << R"({"Dialogs": [{"ID": "only", "Title": "From file"}],
                              "Workflows": [{"ID": "w", "DialogID": "only"}]})";
    ChildResult r = run({"show", "--config", file.string(), "--json", R"({"Title": "JSON"})", "--no-wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::optional<ShowRequest> sent = sentRequest(received());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->dialog.id, "only");
    EXPECT_EQ(sent->dialog.title, LocalizedText("From file"));
}

TEST_F(ShowCommand, remote_media_hosts_and_script_names_are_left_to_the_daemon) {
    // The reply installed here stands for the daemon's own refusal. The test expects the tool to
    // pass its code 30 on as the exit status and its text on stderr after the "tallowick: "
    // prefix.
    serve(DaemonResponse::Error{30, "Unknown ScriptID 'cleanup'"});
    const std::string json = R"({"Title": "T", "Icon": "https://images.example.org/a.png",
        "Buttons": [{"ID": "b", "Label": "B", "Actions": [{"Type": "RunScript", "ScriptID": "cleanup"}]}]})";
    ChildResult r = run({"show", "--json", json});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallowick: Unknown ScriptID 'cleanup'\n");
    // The request was sent, so neither the icon's remote host nor the ScriptID was checked
    // locally.
    EXPECT_TRUE(sentRequest(received()));
}

TEST_F(ShowCommand, local_failures_exit_30_without_asking_the_daemon) {
    // A reply is installed so that any request the tool did send would be read and recorded; the
    // check after the loop relies on this.
    serve(DaemonResponse::Queued{"R"});
    const std::filesystem::path two = dir_.path() / "two.json";
    std::ofstream(two) << R"({"Dialogs": [{"ID": "a", "Title": "A"}, {"ID": "b", "Title": "B"}]})";
    const std::filesystem::path missing = dir_.path() / "missing.json";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    // Each case must exit 30 with nothing on stdout. Its `err` is compared whole, except in the
    // last case, where it is only a prefix because the dialog id follows it.
    const Case cases[] = {
        {"no source", {"show", "--message", "m"}, "tallowick: --title, --json or --config is required\n"},
        {"unreadable file", {"show", "--config", missing.string()},
         "tallowick: Cannot read file: " + missing.string() + "\n"},
        {"several dialogs", {"show", "--config", two.string()}, "tallowick: --config must contain a single dialog\n"},
        {"broken JSON", {"show", "--json", "{"}, "tallowick: Unsupported format: invalid JSON\n"},
        {"empty icon", {"show", "--title", "T", "--icon", ""}, "tallowick: Invalid --icon\n"},
        {"relative icon path", {"show", "--title", "T", "--icon", "icons/a.png"}, "tallowick: Invalid --icon\n"},
        {"two findings, one a line",
         {"show", "--title", "T", "--icon", "http://example.org/a.png", "--timeout-button", "nope"},
         "tallowick: [error] Dialog." /* id follows */},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = run(c.args);
        EXPECT_EQ(r.status, 30);
        EXPECT_EQ(r.out, "");
        // rfind(x, 0) == 0 is a test that stderr starts with `c.err`.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        // With two validation findings there is a single "tallowick:" prefix, at the very start.
        // The findings follow one per line, each marked "[error] Dialog.".
        if (std::string(c.what).starts_with("two")) {
            EXPECT_NE(r.err.find("Media URL must use https: http://example.org/a.png\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("\n[error] Dialog."), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("TimeoutButtonID 'nope' is not a button"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("tallowick:", 1), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // None of these failures reached the daemon.
    EXPECT_FALSE(received());
}

// Text that is not UTF-8 cannot travel. An option holding some ends the
// command (30) naming the option; a variable holding some is left out with
// a warning, so that a stray variable in a script's environment does not
// stop a dialog that never uses it.
TEST_F(ShowCommand, text_that_is_not_UTF8_names_its_option_or_leaves_its_variable_out) {
    // A reply is installed so that a request sent by mistake would be read and recorded, and the
    // check after the loop would then fail.
    serve(DaemonResponse::Queued{"R"});
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"show", "--title", "caf\xE9"}, "tallowick: --title is not valid UTF-8\n"},
        {{"show", "--title", "T", "--message", "a\xFF"}, "tallowick: --message is not valid UTF-8\n"},
        {{"show", "--json", "{\"ID\": \"d\", \"Title\": \"\xC3\"}"}, "tallowick: --json is not valid UTF-8\n"},
        {{"show", "--title", "T", "--button2", "\xED\xA0\x80"}, "tallowick: --button2 is not valid UTF-8\n"},
    };
    // Each invalid option stops the command with status 30, and the message names that option.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        ChildResult r = run(c.args);
        EXPECT_EQ(r.status, 30);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(received());

    // One variable has an invalid value and another an invalid name. Both are left out with a
    // warning, and the show still goes ahead.
    ChildResult r = run({"show", "--title", "T", "--no-wait"},
                        {"TALLOWICK_VAR_latin1=caf\xE9", "TALLOWICK_VAR_\xFF=x", "TALLOWICK_VAR_ticket=INC-42"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tallowick: warning: TALLOWICK_VAR_latin1 is not valid UTF-8 and is left out\n"),
              std::string::npos)
        << r.err;
    // In the warning, the invalid byte in the name is written out as a backslash-x escape rather
    // than sent raw to stderr.
    EXPECT_NE(r.err.find("tallowick: warning: TALLOWICK_VAR_\\xFF is not valid UTF-8 and is left out\n"),
              std::string::npos)
        << r.err;
    const std::optional<ShowRequest> sent = sentRequest(received());
    ASSERT_TRUE(sent);
    // Only the valid variable reaches the daemon.
    EXPECT_EQ(sent->environment, (std::map<std::string, std::string>{{"TALLOWICK_VAR_ticket", "INC-42"}}));
}

// A message holds at most 16 MiB: a larger request is refused as what it
// is, before the daemon is asked, not reported as an unreachable daemon.
TEST_F(ShowCommand, a_request_over_16_MiB_is_too_large_and_never_sent) {
    serve(DaemonResponse::Queued{"R"});
    const std::filesystem::path big = dir_.path() / "big.json";
    // 17u << 20 is 17 MiB of 'a' in the message, so the request is larger than the 16 MiB one
    // message holds.
    std::ofstream(big) << R"({"ID": "d", "Title": "T", "Message": ")" << std::string(17u << 20, 'a') << R"("})";
    ChildResult r = run({"show", "--config", big.string(), "--no-wait"});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, "");
    // Only the first 300 characters of stderr are printed if this check fails.
    EXPECT_EQ(r.err.rfind("tallowick: The request is too large: ", 0), 0u) << r.err.substr(0, 300);
    EXPECT_FALSE(received());
}

// The shared rule for error replies is the bridge's; show adds only its
// refusal of replies it does not expect.
TEST_F(ShowCommand, a_refusal_ends_with_its_code_and_an_unexpected_reply_with_1) {
    // A refusal's code, here 10, becomes the exit status, and its text is printed after the
    // prefix.
    serve(DaemonResponse::Error{10, "No console user"});
    ChildResult r = run({"show", "--title", "T"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallowick: No console user\n");

    // Ok is not an answer to a show, so the tool exits 1 with "Unexpected reply".
    serve(DaemonResponse::Ok{});
    r = run({"show", "--title", "T"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallowick: Unexpected reply\n");
}

TEST_F(ShowCommand, without_a_daemon_it_ends_with_50) {
    // No reply was installed for this test, so the tool's connection fails and it ends with 50.
    ChildResult r = run({"show", "--title", "T"});
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tallowick: Tallowick daemon unreachable: ", 0), 0u) << r.err;
}

// The daemon goes away while the show waits for the person (it restarts
// for an upgrade): the tool asks the daemon that comes back for the run it
// named in its show, and prints that run's answer with the exit status it
// would have had.
TEST_F(ShowCommand, a_waiting_show_asks_the_restarted_daemon_for_its_run) {
    // The handler gives no reply, so the server holds the request open, as a daemon does while the
    // person has not answered.
    server_.start([](const DaemonRequest&) { return std::optional<DaemonResponse>(); });
    std::optional<ChildResult> shown;
    // The tool runs on its own thread because it blocks until an answer arrives.
    std::thread tool([&] { shown = run({"show", "--title", "T", "--button2", "No"}); });
    // Waits until one request is being held, so the show has been sent before the server stops.
    ASSERT_TRUE(server_.waitForHeld(1));
    const std::optional<ShowRequest> sent = sentRequest(received());
    // The show carries a runID chosen by the tool, which it later needs in order to ask the new
    // daemon for that run.
    ASSERT_TRUE(sent && sent->runID);
    // Stopping the server drops the held connection. The new handler answers only a waiting Result
    // request for that run; anything else gets error 1, which would break the expected status of
    // 2.
    server_.stop();
    server_.start([runID = *sent->runID](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        const auto* again = request.as<DaemonRequest::Result>();
        if (!again || again->runID != runID || !again->wait)
            return DaemonResponse::Error{1, "unexpected"};
        RunResult answer = pressed("button2");
        answer.runID = runID;
        return DaemonResponse::Result{answer};
    });
    tool.join();
    ASSERT_TRUE(shown);
    // 2 is the status the second button of this two-button dialog has, the same as if the first
    // daemon had answered.
    EXPECT_EQ(shown->status, 2) << shown->err;
    EXPECT_EQ(shown->err, "");
    EXPECT_NE(shown->out.find("\"runID\": \"" + *sent->runID + "\""), std::string::npos) << shown->out;
    // The tool asked the restarted daemon exactly once.
    EXPECT_EQ(server_.count<DaemonRequest::Result>(), 1u);
}

TEST_F(ShowCommand, a_waiting_show_whose_run_the_restarted_daemon_lost_ends_with_50_saying_why) {
    // As in the test above, the show is held unanswered and then the server restarts; this time
    // the new daemon does not know the run.
    server_.start([](const DaemonRequest&) { return std::optional<DaemonResponse>(); });
    std::optional<ChildResult> shown;
    std::thread tool([&] { shown = run({"show", "--title", "T"}); });
    ASSERT_TRUE(server_.waitForHeld(1));
    server_.stop();
    server_.start([](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        const auto* again = request.as<DaemonRequest::Result>();
        // If the request is not a Result, the run named in the error is empty.
        return DaemonResponse::Error{30, "Unknown run '" + (again ? again->runID : std::string()) + "'"};
    });
    tool.join();
    ASSERT_TRUE(shown);
    // The reply's code is 30, yet the tool ends with 50, the status for a daemon that cannot be
    // reached, and explains why on stderr.
    EXPECT_EQ(shown->status, 50);
    EXPECT_EQ(shown->out, "");
    EXPECT_NE(shown->err.find("waited, and no longer knows it: Unknown run '"), std::string::npos) << shown->err;
}

} // namespace
} // namespace tallowick::test
