// What the tool loads when it starts: ICU's code is linked in while its data
// comes from the shared data library, and libsystemd is opened only when a
// journal line is written.

#include "Support/ChildProcess.hpp"
#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tallowick::test {
namespace {

TEST(ToolStart, icu_finds_its_data) {
    // A pattern naming a character by its Unicode name compiles only with
    // ICU's character-name data.
    tallowick::testing::TempDirectory dir;
    const std::filesystem::path file = dir.path() / "d.json";
    std::ofstream(file) << R"({"ID": "d", "Title": "T", "Fields": [{"ID": "f", "Type": "text", "Label": "L",
        "Regex": "^\\N{LATIN SMALL LETTER A}+$", "Help": "Only a"}]})";
    ChildResult r = runCli({"validate", file.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1 dialog(s), 0 workflow(s), 0 script(s), 0 condition(s)\n\u2713 No issues\n");
}

TEST(ToolStart, libsystemd_is_not_loaded_at_start) {
    ChildResult r = runChild("/usr/bin/readelf", {"-d", cliPath()});
    if (r.status != 0)
        GTEST_SKIP() << "readelf is not available";
    EXPECT_EQ(r.out.find("libsystemd"), std::string::npos) << r.out;
}

} // namespace
} // namespace tallowick::test
