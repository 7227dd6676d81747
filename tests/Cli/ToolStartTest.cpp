// What the tool loads when it starts: nothing of ICU, which is opened for
// the first text or pattern that needs it and for a date in local time;
// OpenSSL is opened only for a signed profile, libplist only for a property
// list, and libsystemd only when a journal line is written.

#include "Support/ChildProcess.hpp"
#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::test {
namespace {

// A pattern naming a character by its Unicode name compiles only with ICU's
// character-name data.
std::filesystem::path writeDialogNamingACharacter(const tallowick::testing::TempDirectory& dir) {
    const std::filesystem::path file = dir.path() / "d.json";
    std::ofstream(file) << R"({"ID": "d", "Title": "T", "Fields": [{"ID": "f", "Type": "text", "Label": "L",
        "Regex": "^\\N{LATIN SMALL LETTER A}+$", "Help": "Only a"}]})";
    return file;
}

TEST(ToolStart, icu_finds_its_data) {
    tallowick::testing::TempDirectory dir;
    ChildResult r = runCli({"validate", writeDialogNamingACharacter(dir).string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1 dialog(s), 0 workflow(s), 0 script(s), 0 condition(s)\n\u2713 No issues\n");
}

TEST(ToolStart, icu_openssl_and_libplist_are_opened_only_by_the_work_that_needs_them) {
    tallowick::testing::TempDirectory dir;
    const std::filesystem::path dialog = writeDialogNamingACharacter(dir);
    const std::string signedProfile = std::string(TALLOWICK_FIXTURES) + "/config/signed.mobileconfig";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<bool> icu;  // none: either way
        std::optional<bool> openssl;
        bool plist;
    };
    const Case cases[] = {
        {"version", {"version"}, false, false, false},
        {"help", {"--help"}, false, false, false},
        {"a field pattern naming a character", {"validate", dialog.string()}, true, false, false},
        {"a signed profile", {"validate", signedProfile}, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loader names every library it opens on standard error.
        ChildResult r = runCli(c.args, ChildOptions{.extraEnvironment = {"LD_DEBUG=files"}});
        EXPECT_EQ(r.status, 0) << r.out;
        if (c.icu) {
            EXPECT_EQ(r.err.find("file=libicuuc.so") != std::string::npos, *c.icu);
            EXPECT_EQ(r.err.find("file=libicudata.so") != std::string::npos, *c.icu);
        }
        if (c.openssl) {
            EXPECT_EQ(r.err.find("file=libcrypto.so") != std::string::npos, *c.openssl);
        }
        EXPECT_EQ(r.err.find("file=libplist") != std::string::npos, c.plist);
    }
}

// The example workflow with its deferral's deadline written as given.
std::filesystem::path writeWorkflowWithDeadline(const tallowick::testing::TempDirectory& dir, const std::string& deadline) {
    const std::filesystem::path example =
        std::filesystem::path(TALLOWICK_FIXTURES) / ".." / ".." / "examples" / "software-update.json";
    std::ifstream in(example);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\"Deadline\": \"";
    const std::size_t start = text.find(key);
    EXPECT_NE(start, std::string::npos) << example;
    const std::size_t end = text.find('"', start + key.size());
    text.replace(start + key.size(), end - start - key.size(), deadline);
    const std::filesystem::path file = dir.path() / "w.json";
    std::ofstream(file) << text;
    return file;
}

// The tool reads dates in local time with the shared ICU's date formats,
// looked up for the first such date only (the loader names each function
// looked up by name); they read as the Kit reads them (its own tests hold
// the instants), in a zone whose clocks skip midnight too.
TEST(ToolStart, dates_in_local_time_open_the_shared_calendars_only_when_met) {
    tallowick::testing::TempDirectory dir;
    const std::string clean = "4 dialog(s), 1 workflow(s), 3 script(s), 2 condition(s)\n\u2713 No issues\n";
    struct Case {
        const char* deadline;
        bool valid;
        bool opensCalendars;
    };
    const Case cases[] = {
        {"2027-01-29T16:00:00Z", true, false},
        {"2026-12-24T09:00", true, true},
        {"2026-12-24T09:00:30", true, true},
        {"2026-09-06", true, true},  // Santiago's clocks skip from 00:00 to 01:00 that day
        {"2026-02-30", false, true},
        {"2026-12-24T25:00", false, true},
        {"24.12.2026", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deadline);
        ChildResult r = runCli({"validate", writeWorkflowWithDeadline(dir, c.deadline).string()},
                               ChildOptions{.extraEnvironment = {"LD_DEBUG=symbols", "TZ=America/Santiago"}});
        if (c.valid) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, clean);
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(std::string("Invalid ISO-8601 date '") + c.deadline + "'"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.err.find("symbol=udat_open_") != std::string::npos, c.opensCalendars);
    }
}

TEST(ToolStart, libsystemd_icu_and_libm_are_not_loaded_at_start) {
    ChildResult r = runChild("/usr/bin/readelf", {"-d", cliPath()});
    if (r.status != 0)
        GTEST_SKIP() << "readelf is not available";
    EXPECT_EQ(r.out.find("libsystemd"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libicu"), std::string::npos) << r.out;
    // Where the C++ library is linked in (every build but a sanitized one),
    // libm's few functions are too.
    if (r.out.find("libstdc++") == std::string::npos) {
        EXPECT_EQ(r.out.find("libm.so"), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace tallowick::test
