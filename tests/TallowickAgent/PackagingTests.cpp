// The agent's units and autostart entry: systemd reads the units without a
// complaint (with the program pointed at this build), and the desktop entry
// loads as an application that starts the agent.

#include "Support/ChildProcess.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/TempDirectory.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace tallowick {
namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* const installedAgent = "/usr/local/libexec/tallowick/TallowickAgent";

TEST(Packaging, TheUnitsVerify) {
    const std::string analyze = test::findProgram("systemd-analyze");
    if (analyze.find('/') == std::string::npos)
        GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempDirectory folder{"tallowick-units"};
    std::filesystem::create_directories(folder / "runtime");
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    for (const char* unit : {"com.copperfen.Tallowick.agent.service", "com.copperfen.Tallowick.loginwindow.service"}) {
        SCOPED_TRACE(unit);
        std::string text = readText(std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging" / unit);
        const std::size_t at = text.find(installedAgent);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen(installedAgent), TALLOWICK_BINARY_DIR "/TallowickAgent/TallowickAgent");
        const auto copy = folder.write(unit, text);
        test::ChildOptions options;
        options.extraEnvironment = {"XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                                    "SYSTEMD_LOG_LEVEL=notice"};
        const test::ChildResult verify = test::runChild(analyze, {"verify", "--user", "--man=no", copy.string()}, options);
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        EXPECT_EQ(verify.err, "") << verify.err;
    }
    EXPECT_NE(readText(std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging/com.copperfen.Tallowick.loginwindow.service")
                  .find("TallowickAgent --loginwindow"),
              std::string::npos);
}

TEST(Packaging, TheAutostartEntryStartsTheAgent) {
    const auto entry = std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging/com.copperfen.Tallowick.agent.desktop";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    auto text = [&](const char* key) {
        gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
        std::string result = value ? value : "";
        g_free(value);
        return result;
    };
    EXPECT_EQ(text("Type"), "Application");
    EXPECT_EQ(text("Exec"), installedAgent);
    EXPECT_EQ(text("NoDisplay"), "true");
    // Hidden under systemd, no session would start it: nothing enables the
    // user unit.
    EXPECT_EQ(text("X-GNOME-HiddenUnderSystemd"), "");
    g_key_file_free(file);
}

} // namespace
} // namespace tallowick
