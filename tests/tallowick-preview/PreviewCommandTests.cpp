/*
 * Runs `tallowick preview` as a child process and checks what it prints on standard output and
 * standard error, its exit status and the files it leaves behind; the last tests call the preview
 * library's action and placeholder functions directly. Each test builds its own PreviewRun, so
 * every run gets a fresh folder that already holds the gallery document. Runs use `/usr/bin/env`
 * to take away any display setting, so every snapshot here must be drawn without a screen.
 */
#include "Support/ChildProcess.hpp"
#include "Support/DialogGalleryFile.hpp"
#include "Support/TempDirectory.hpp"

#include "tallowick_preview/PreviewPreparation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tallowick {
namespace {

using test::ChildResult;

// Constructing it writes gallery.json at once. Later runs can therefore name it by its relative
// path, because the child's working directory is this folder.
struct PreviewRun {
    test::TempDirectory folder;
    std::string gallery;

    PreviewRun() {
        gallery = (folder.path() / "gallery.json").string();
        std::ofstream(gallery) << test::dialogGalleryJSON();
    }

    void write(const std::string& name, const std::string& text) const { std::ofstream(folder.path() / name) << text; }
    std::string path(const std::string& name) const { return (folder.path() / name).string(); }

    // `tallowick preview …` without a display and without a platform chosen,
    // with the environment's `NAME=value` settings added.
    ChildResult run(std::vector<std::string> arguments, std::vector<std::string> environment = {}) const {
        // The `-u` removals come first, then the NAME=value settings, then the program and its
        // arguments, which is the order env reads them in. XDG_RUNTIME_DIR points into the
        // temporary folder.
        std::vector<std::string> all{"-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY",
                                     "XDG_RUNTIME_DIR=" + folder.path().string()};
        all.insert(all.end(), environment.begin(), environment.end());
        all.insert(all.end(), {test::cliPath(), "preview"});
        all.insert(all.end(), arguments.begin(), arguments.end());
        test::ChildOptions options;
        // Relative paths given as arguments, such as "out.png" or "x.png", are made and looked for
        // inside the temporary folder.
        options.workingDirectory = folder.path().string();
        return test::runChild("/usr/bin/env", all, options);
    }
};

TEST(PreviewCommand, ASnapshotNeedsNoDisplayAndPrintsThePathAsGiven) {
    PreviewRun preview;
    const ChildResult r = preview.run({"gallery.json", "--dialog", "update", "--snapshot", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output is the snapshot path exactly as it was given, not resolved against the
    // working directory.
    EXPECT_EQ(r.out, "out.png\n");
    std::ifstream png(preview.path("out.png"), std::ios::binary);
    // The first eight bytes of every PNG file are this fixed signature.
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The controls' style asks for its check mark and arrow pictures by file name
// alone, and Qt's image reader, told no format, loads every image-format
// plugin it has to find one that reads them: the PDF one loads the PDF engine.
// The loader's own account (dlopen included) shows what the snapshot loaded.
TEST(PreviewCommand, AFormWithCheckBoxesChoicesAndMenusLoadsNoPdfEngine) {
    PreviewRun preview;
    // "fields" has a menu and choices, "form" a menu and a check box.
    for (const std::string dialog : {"fields", "form"}) {
        SCOPED_TRACE(dialog);
        // LD_DEBUG=files makes the dynamic loader write every library it loads to standard error.
        // The Fusion style plugin must show up there, which proves the account was captured and
        // the controls were drawn. Only then does the absence of libQt6Pdf mean anything.
        const ChildResult r =
            preview.run({"gallery.json", "--dialog", dialog, "--snapshot", "out.png"}, {"LD_DEBUG=files"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("libqtquickcontrols2fusionstyleplugin"));
        EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("libQt6Pdf")));
    }
}

TEST(PreviewCommand, SeveralDialogsPreviewTheFirstAndNameTheOthers) {
    PreviewRun preview;
    const ChildResult r = preview.run({"gallery.json", "--snapshot", "first.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With no --dialog, the first dialog in the document is previewed and all of them are named in
    // document order.
    EXPECT_THAT(r.err, ::testing::HasSubstr("Previewing 'update'; use --dialog to pick another of: update, order, "
                                            "fields, media, long, final, banner, notice, plain, actions, form\n"));
}

TEST(PreviewCommand, FailuresSayWhatAndExitWithTheirStatus) {
    PreviewRun preview;
    preview.write("empty.json", R"({"Dialogs": []})");
    preview.write("broken.json", "{ not json");
    preview.write("flow.json", R"({"Dialogs": [{"ID": "a", "Title": "A"}],
        "Workflows": [{"ID": "wf", "Triggers": [{"Type": "manual"}], "Stages": [{"DialogID": "a"}, {"DialogID": "gone"}]}]})");
    preview.write("remote.json", R"({"ID": "r", "Title": "R", "Icon": "https://media.example.com/x.png",
        "Media": [{"Kind": "image", "Source": {"URL": "https://media.example.com/a.png"}}]})");
    // An empty `error` means only the "tallowick: " prefix is checked. Status 30 covers a document
    // or selection that cannot be used, and 40 covers remote media with no allowed hosts. The
    // missing-file message gives the full path even though the argument was relative. "wf" has two
    // stages, so -1 and 2 are out of range, and stage 1 names an absent dialog. All of these give
    // the same message, and without --stage the message shows stage 0.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
        int status;
    } cases[] = {
        {"missing file", {"missing.json", "--snapshot", "x.png"},
         "tallowick: Cannot read file: " + preview.path("missing.json") + "\n", 30},
        {"unknown dialog", {"gallery.json", "--dialog", "nope", "--snapshot", "x.png"},
         "tallowick: Dialog 'nope' not found\n", 30},
        {"no dialogs", {"empty.json", "--snapshot", "x.png"}, "tallowick: No dialogs in file\n", 30},
        {"unknown workflow", {"flow.json", "--workflow", "other", "--snapshot", "x.png"},
         "tallowick: Workflow 'other' or stage 0 not found\n", 30},
        {"stage below zero", {"flow.json", "--workflow", "wf", "--stage", "-1", "--snapshot", "x.png"},
         "tallowick: Workflow 'wf' or stage -1 not found\n", 30},
        {"stage beyond the last", {"flow.json", "--workflow", "wf", "--stage", "2", "--snapshot", "x.png"},
         "tallowick: Workflow 'wf' or stage 2 not found\n", 30},
        {"stage dialog missing", {"flow.json", "--workflow", "wf", "--stage", "1", "--snapshot", "x.png"},
         "tallowick: Workflow 'wf' or stage 1 not found\n", 30},
        {"remote media without allowed hosts", {"remote.json", "--snapshot", "x.png"}, "", 40},
    };
    // Each failure writes nothing to standard output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = preview.run(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        if (!c.error.empty())
            EXPECT_EQ(r.err, c.error);
        else
            EXPECT_THAT(r.err, ::testing::StartsWith("tallowick: "));
    }
    // Checked after every case has run: no failure left a snapshot behind.
    EXPECT_FALSE(std::filesystem::exists(preview.path("x.png")));
}

TEST(PreviewCommand, AWorkflowStageChoosesItsDialogAndASingleDialogIgnoresTheOptions) {
    PreviewRun preview;
    preview.write("flow.json", R"({"Dialogs": [{"ID": "a", "Title": "A"}, {"ID": "b", "Title": "B"}],
        "Workflows": [{"ID": "wf", "Triggers": [{"Type": "manual"}], "Stages": [{"DialogID": "b"}]}]})");
    preview.write("single.json", R"({"ID": "only", "Title": "Only"})");
    // Stage 0 of "wf" is dialog "b", while --dialog names "a". Only the exit status is checked
    // here.
    EXPECT_EQ(preview.run({"flow.json", "--workflow", "wf", "--dialog", "a", "--snapshot", "s.png"}).status, 0);
    // A document with a top-level ID is a single dialog, so --workflow and --dialog are ignored
    // and no "Previewing" notice is printed.
    const ChildResult single = preview.run({"single.json", "--workflow", "x", "--dialog", "y", "--snapshot", "t.png"});
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.err.find("Previewing"), std::string::npos);
}

TEST(PreviewCommand, ActionsAreDescribedAsTheirCases) {
    struct Case {
        Action action;
        const char* text;
    } cases[] = {
        {Action::OpenURL{"https://x.example/a"}, R"(openURL("https://x.example/a"))"},
        {Action::RunScript{"cleanup"}, R"(runScript(id: "cleanup"))"},
        {Action::JamfPolicy{"update"}, R"(jamfPolicy(event: "update"))"},
        {Action::Deferral{{60, 240}}, "deferral(options: [60, 240])"},
        {Action::Restart{true}, "restart(confirm: true)"},
        {Action::Logout{false}, "logout(confirm: false)"},
        {Action::OpenApp{std::string("org.example.App"), std::nullopt, {"-a", "b"}},
         R"(openApp(bundleID: Optional("org.example.App"), path: nil, arguments: ["-a", "b"]))"},
        {Action::SetState{"k", "v"}, R"(setState(key: "k", value: "v"))"},
        {Action::CopyToClipboard{"say \"hi\"\n"}, R"(copyToClipboard("say \"hi\"\n"))"},
        {Action::CompleteWorkflow{}, "completeWorkflow"},
    };
    // Strings are quoted with their escapes kept. An optional bundle ID is shown as Optional(…)
    // and an absent path as nil.
    for (const Case& c : cases)
        EXPECT_EQ(preview::actionText(c.action), c.text);
}

TEST(PreviewCommand, SampleDataFillsThePlaceholders) {
    // Passing true gives the sample values. The deadline checked below also comes from the table
    // built with false.
    const TemplateTable sample = preview::templateValues(true);
    EXPECT_EQ(sample.at("user.fullName"), "Sam Sample");
    EXPECT_EQ(sample.at("computer.name"), "Sam\u2019s MacBook Pro");
    EXPECT_EQ(sample.at("workflow.runs"), "3");
    EXPECT_EQ(preview::templateValues(false).at("workflow.deadline"), "Nov 20, 2026 at 5:00 PM");
}

// A German text shows the sample deadline as German readers write it; an
// English one keeps the sample as it is.
TEST(PreviewCommand, TheSampleDeadlineIsWrittenInTheTextsLanguage) {
    EXPECT_EQ(preview::templateValuesInLanguage("de").at("workflow.deadline"), "20.11.2026, 17:00");
    EXPECT_EQ(preview::templateValuesInLanguage("de-AT").at("workflow.runs"), "3");
    // An English language gets an empty table, so the sample values above are kept unchanged.
    EXPECT_TRUE(preview::templateValuesInLanguage("en-GB").empty());
}

} // namespace
} // namespace tallowick
