// `tallowick validate`, run as a real process on files in a temporary
// directory: what it prints and the status it ends with.

#include "Support/ChildProcess.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace tallowick::test {
namespace {

// Gives each test a scratch directory named after the process ID, so concurrent test processes do
// not share files. TearDown removes the directory and everything in it.
class ValidateCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) / ("validate-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes in binary mode so binary property lists reach the file byte for byte, and returns the
    // full path ready to pass as an argument. It creates no parent folders, so a test writing into
    // a subfolder must create that folder first.
    std::string write(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    std::filesystem::path dir_;
};

// The first line of normal text output gives the count of each kind of definition loaded.
const std::string summaryOfADialog = "1 dialog(s), 0 workflow(s), 0 script(s), 0 condition(s)\n";

TEST_F(ValidateCommand, a_clean_dialog_file_prints_its_counts_and_no_issues) {
    ChildResult r = runCli({"validate", write("d.json", R"({"ID":"d","Title":"Hello"})")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summaryOfADialog + "\u2713 No issues\n");
    EXPECT_EQ(r.err, "");
}

// A lone dialog file is checked against an empty Branding, so any remote media host is an error
// and the status is 30. The fullscreen dialog's missing buttons raise only a warning.
TEST_F(ValidateCommand, a_dialog_file_is_checked_against_an_empty_branding) {
    std::string file = write("d.json", R"({"ID":"d","Title":"T","Style":"fullscreen",
                                          "Icon":"https://media.example.com/i.png"})");
    ChildResult r = runCli({"validate", file});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, summaryOfADialog +
                         "\u26A0\uFE0E [warning] Dialog.d: Fullscreen dialog without buttons or timeout gets a "
                         "default OK button\n"
                         "\u2717 [error] Dialog.d: Media host 'media.example.com' is not in "
                         "Branding.AllowedMediaHosts\n");

    // With --json the same findings are printed as a pretty-printed array of objects with the keys
    // location, message and severity, followed by a newline.
    r = runCli({"validate", file, "--json"});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, R"([
  {
    "location": "Dialog.d",
    "message": "Fullscreen dialog without buttons or timeout gets a default OK button",
    "severity": "warning"
  },
  {
    "location": "Dialog.d",
    "message": "Media host 'media.example.com' is not in Branding.AllowedMediaHosts",
    "severity": "error"
  }
]
)");
}

// Warnings alone leave the status at 0; only errors lead to 30.
TEST_F(ValidateCommand, warnings_alone_exit_0) {
    ChildResult r = runCli({"validate", write("d.json", R"({"ID":"d","Title":"T","Style":"fullscreen"})")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summaryOfADialog +
                         "\u26A0\uFE0E [warning] Dialog.d: Fullscreen dialog without buttons or timeout gets a "
                         "default OK button\n");
}

// The same document in JSON, XML plist and binary plist must give identical output. Its three
// dialogs share two IDs, so two dialogs are counted and one Duplicate ID error is reported.
// Scripts, Conditions and Workflows given as single objects are each counted as one.
TEST_F(ValidateCommand, documents_in_every_format_are_merged_as_one_trusted_source) {
    const char* json = R"({"Scripts":{"ID":"s","Path":"/bin/true"},"Conditions":{"ID":"c","Type":"always"},
        "Dialogs":[{"ID":"a","Title":"A"},{"ID":"a","Title":"B"},{"ID":"b","Title":"B"}],
        "Workflows":{"ID":"w","DialogID":"a","Triggers":"login","Completion":{"MaxRuns":1}}})";
    const std::string expected =
        "2 dialog(s), 1 workflow(s), 1 script(s), 1 condition(s)\n"
        "\u2717 [error] com.copperfen.Tallowick Dialog.a: Duplicate ID; the definition from a higher-priority "
        "domain is used\n";
    // doc.bin has no plist extension, so its format is recognised from its contents.
    const std::string files[] = {
        write("doc.json", json),
        write("doc.plist", toPlist(parseJSON(json), PlistFormat::xml)),
        write("doc.bin", toPlist(parseJSON(json), PlistFormat::binary)),
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        ChildResult r = runCli({"validate", file});
        EXPECT_EQ(r.status, 30);
        EXPECT_EQ(r.out, expected);
    }
}

// A file that relies on another's branding, as deployed files do, is
// checked with it: a folder is read as the daemon reads its managed folder,
// several files are merged as the daemon merges them, and a file that
// cannot be loaded is one finding among the others.
TEST_F(ValidateCommand, a_folder_or_several_files_are_merged_as_the_daemon_merges_its_set) {
    const std::string rollout = R"({"Dialogs":[{"ID":"d","Title":"T","Icon":"https://media.example.com/i.png"}]})";
    const std::string branding = R"({"Branding":{"AllowedMediaHosts":"media.example.com"}})";
    std::filesystem::create_directories(dir_ / "managed");
    // Only names the daemon reads are loaded from a folder: the product domain's file and the
    // domain.NAME form. notes.json is not valid JSON, so if it were read it would add a finding
    // and the folder could not validate clean.
    write("managed/com.copperfen.Tallowick.json", branding);
    const std::string inFolder = write("managed/com.copperfen.Tallowick.rollout.json", rollout);
    write("managed/notes.json", "not read: not a name the daemon reads");
    const std::string alone = write("rollout.json", rollout);
    const std::string brandingFile = write("branding.json", branding);
    const std::string clean = "1 dialog(s), 0 workflow(s), 0 script(s), 0 condition(s)\n\u2713 No issues\n";

    // Given alone as a file, the rollout is not merged with the branding beside it in the folder.
    ChildResult r = runCli({"validate", inFolder});
    EXPECT_EQ(r.status, 30) << "on its own the host is not allowed";
    r = runCli({"validate", (dir_ / "managed").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, clean);
    // Files named on the command line are merged whatever their names, so branding.json supplies
    // the allowed host.
    r = runCli({"validate", brandingFile, alone});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, clean);

    // The product's own domain comes first, whatever order the files are
    // given in; of two files named otherwise, the first given wins.
    const std::string second = write("second.json", R"({"Dialogs":[{"ID":"d","Title":"Second"}]})");
    // The missing file's location is its file name alone, while its message holds the full path.
    // Because no branding is given here, the host error remains.
    r = runCli({"validate", "--json", alone, second, (dir_ / "missing.json").string()});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, R"([
  {
    "location": "missing.json",
    "message": "Cannot read file: )" + (dir_ / "missing.json").string() + R"(",
    "severity": "error"
  },
  {
    "location": "com.copperfen.Tallowick Dialog.d",
    "message": "Duplicate ID; the definition from a higher-priority domain is used",
    "severity": "error"
  },
  {
    "location": "Dialog.d",
    "message": "Media host 'media.example.com' is not in Branding.AllowedMediaHosts",
    "severity": "error"
  }
]
)");

    // An empty folder is not an error: the status is 0, with a warning that lists the file names
    // the daemon accepts.
    std::filesystem::create_directories(dir_ / "empty");
    r = runCli({"validate", (dir_ / "empty").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 dialog(s), 0 workflow(s), 0 script(s), 0 condition(s)\n\u26A0\uFE0E [warning] " +
                         (dir_ / "empty").string() +
                         ": No file here has a name the daemon reads (com.copperfen.Tallowick.plist or .json, or "
                         "com.copperfen.Tallowick.NAME.plist or .json)\n");
}

// Both the unsigned and the signed profile fixtures must give a clean single-dialog result.
TEST_F(ValidateCommand, profiles_signed_or_not) {
    const std::string fixtures = std::string(TALLOWICK_FIXTURES) + "/config/";
    for (const char* name : {"profile.mobileconfig", "signed.mobileconfig"}) {
        SCOPED_TRACE(name);
        ChildResult r = runCli({"validate", fixtures + name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, summaryOfADialog + "\u2713 No issues\n");
    }
    // For the tampered profile, the output is only the format error, with no count line.
    ChildResult r = runCli({"validate", fixtures + "tampered.mobileconfig"});
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, "\u2717 Unsupported format: not JSON or property list\n");
}

// Returns depth copies of open followed by depth copies of close. For example, nested(2, "[", "]")
// gives "[[]]".
std::string nested(int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST_F(ValidateCommand, files_that_cannot_be_loaded) {
    // Sparse: its size is what counts, not its bytes.
    const std::string huge = write("huge.json", "");
    // The file grows to 70 × 1024 × 1024 = 73,400,320 bytes, past the 64 MiB limit named in the
    // expected message.
    std::filesystem::resize_file(huge, 70u * 1024 * 1024);
    struct Case {
        const char* what;
        std::string file;
        std::string line;
    };
    const Case cases[] = {
        {"missing", (dir_ / "missing.json").string(), "Cannot read file: " + (dir_ / "missing.json").string()},
        {"neither JSON nor a property list", write("x.txt", "hello"),
         "Unsupported format: not JSON or property list"},
        {"broken JSON", write("x.json", "{\"ID\":"), "Unsupported format: invalid JSON"},
        // Its UTF-16 key holds U+0000, on which libplist's own key reader aborts.
        {"a binary property list whose key holds NUL", std::string(TALLOWICK_FIXTURES) + "/config/nul-key.plist",
         "Unsupported format: not JSON or property list"},
        {"a property list nested 100,000 deep",
         write("deep.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Dialogs</key>" +
                                 nested(100000, "<array>", "</array>") + "</dict></plist>"),
         "Unsupported format: nesting too deep (more than 128 levels)"},
        {"JSON nested 100,000 deep", write("deep.json", "{\"Dialogs\":" + nested(100000, "[", "]") + "}"),
         "Unsupported format: nesting too deep (more than 128 levels)"},
        {"a file of 70 MB", huge, "Cannot read file: " + huge + " (larger than the 64 MiB limit)"},
        {"a document that does not fit", write("bad.json", R"({"Dialogs":[{"Title":"T","Style":"odd"}]})"),
         "Invalid configuration: Dialogs[0].Style: Unknown style 'odd'"},
        {"a profile without product payloads",
         write("p.mobileconfig",
               toPlist(parseJSON(R"({"PayloadType":"Configuration","PayloadContent":[{"PayloadType":"x"}]})"),
                       PlistFormat::xml)),
         "No Tallowick payload found in profile"},
    };
    // Each unloadable file gives a single ✗ line with no count line, status 30, and nothing on
    // standard error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = runCli({"validate", c.file});
        EXPECT_EQ(r.status, 30);
        EXPECT_EQ(r.out, "\u2717 " + c.line + "\n");
        EXPECT_EQ(r.err, "");

        r = runCli({"validate", "--json", c.file});
        EXPECT_EQ(r.status, 30);
        std::string name = std::filesystem::path(c.file).filename().string();
        // The comparison is made after parsing, so spacing and key order do not matter. Each line
        // is pasted unescaped into JSON text, so it must hold no quote or backslash.
        EXPECT_EQ(parseJSON(r.out), parseJSON(R"([{"location":")" + name + R"(","message":")" + c.line +
                                               R"(","severity":"error"}])"));
    }
}

// workingDirectory sets the child's current directory, which resolves "d.json". With no findings,
// --json prints an empty array.
TEST_F(ValidateCommand, a_relative_path_is_taken_from_the_current_directory) {
    write("d.json", R"({"ID":"d","Title":"T"})");
    ChildOptions options;
    options.workingDirectory = dir_.string();
    ChildResult r = runCli({"validate", "d.json", "--json"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n");

    r = runCli({"validate", "gone.json"}, options);
    // The message reports the relative name resolved against the working directory.
    EXPECT_EQ(r.out, "\u2717 Cannot read file: " + (dir_ / "gone.json").string() + "\n");
}

TEST_F(ValidateCommand, the_examples_validate_clean) {
    // The examples folder is found relative to the fixtures folder, two levels up.
    const std::filesystem::path examples = std::filesystem::path(TALLOWICK_FIXTURES) / ".." / ".." / "examples";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(examples)) {
        std::string extension = entry.path().extension().string();
        if (extension != ".json" && extension != ".plist" && extension != ".mobileconfig")
            continue;
        SCOPED_TRACE(entry.path());
        ++seen;
        ChildResult r = runCli({"validate", entry.path().string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\u2713 No issues"), std::string::npos) << r.out;
    }
    // Requiring at least two files means the loop cannot pass by matching no files at all.
    EXPECT_GE(seen, 2);
}

} // namespace
} // namespace tallowick::test
