// What the tool loads when it starts: ICU's code is linked in while its data
// comes from the shared data library, opened when ICU first needs data;
// OpenSSL is opened only for a signed profile, and libsystemd only when a
// journal line is written.

#include "Support/ChildProcess.hpp"
#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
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

TEST(ToolStart, icu_data_and_openssl_are_opened_only_by_the_work_that_needs_them) {
    tallowick::testing::TempDirectory dir;
    const std::filesystem::path dialog = writeDialogNamingACharacter(dir);
    const std::string signedProfile = std::string(TALLOWICK_FIXTURES) + "/config/signed.mobileconfig";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<bool> icuData;  // none: either way
        std::optional<bool> openssl;
    };
    const Case cases[] = {
        {"version", {"version"}, false, false},
        {"help", {"--help"}, false, false},
        {"a field pattern naming a character", {"validate", dialog.string()}, true, false},
        {"a signed profile", {"validate", signedProfile}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loader names every library it opens on standard error.
        ChildResult r = runCli(c.args, ChildOptions{.extraEnvironment = {"LD_DEBUG=files"}});
        EXPECT_EQ(r.status, 0) << r.out;
        if (c.icuData) {
            EXPECT_EQ(r.err.find("file=libicudata.so") != std::string::npos, *c.icuData);
        }
        if (c.openssl) {
            EXPECT_EQ(r.err.find("file=libcrypto.so") != std::string::npos, *c.openssl);
        }
    }
}

TEST(ToolStart, libsystemd_is_not_loaded_at_start) {
    ChildResult r = runChild("/usr/bin/readelf", {"-d", cliPath()});
    if (r.status != 0)
        GTEST_SKIP() << "readelf is not available";
    EXPECT_EQ(r.out.find("libsystemd"), std::string::npos) << r.out;
}

} // namespace
} // namespace tallowick::test
