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

// A missing file gives an empty string, which the searches that follow then fail to match.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The install path the shipped files name; the tests put the build's agent in its place so the
// named program exists.
const char* const installedAgent = "/usr/local/libexec/tallowick/TallowickAgent";

TEST(Packaging, TheUnitsVerify) {
    const std::string analyze = test::findProgram("systemd-analyze");
    // Only a result containing a slash counts as a found program.
    if (analyze.find('/') == std::string::npos)
        GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempDirectory folder{"tallowick-units"};
    std::filesystem::create_directories(folder / "runtime");
    // A private 0700 runtime folder for systemd-analyze in --user mode.
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    for (const char* unit : {"com.copperfen.Tallowick.agent.service", "com.copperfen.Tallowick.loginwindow.service"}) {
        SCOPED_TRACE(unit);
        std::string text = readText(std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging" / unit);
        const std::size_t at = text.find(installedAgent);
        ASSERT_NE(at, std::string::npos);
        // Only the first occurrence is replaced, so verify sees a program this build made.
        text.replace(at, std::strlen(installedAgent), TALLOWICK_BINARY_DIR "/TallowickAgent/TallowickAgent");
        const auto copy = folder.write(unit, text);
        test::ChildOptions options;
        // notice keeps info messages off stderr, so the empty-stderr check below trips only on
        // warnings and errors.
        options.extraEnvironment = {"XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                                    "SYSTEMD_LOG_LEVEL=notice"};
        const test::ChildResult verify = test::runChild(analyze, {"verify", "--user", "--man=no", copy.string()}, options);
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        EXPECT_EQ(verify.err, "") << verify.err;
    }
    // The login-window unit must start the agent with --loginwindow.
    EXPECT_NE(readText(std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging/com.copperfen.Tallowick.loginwindow.service")
                  .find("TallowickAgent --loginwindow"),
              std::string::npos);
}

TEST(Packaging, TheAutostartEntryStartsTheAgent) {
    const auto entry = std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging/com.copperfen.Tallowick.agent.desktop";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    auto text = [&](const char* key) {
        // An absent key gives null and so an empty string here, which the
        // X-GNOME-HiddenUnderSystemd check relies on.
        gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
        std::string result = value ? value : "";
        g_free(value);
        return result;
    };
    EXPECT_EQ(text("Type"), "Application");
    EXPECT_EQ(text("Exec"), installedAgent);
    EXPECT_EQ(text("TryExec"), installedAgent);
    EXPECT_EQ(text("NoDisplay"), "true");
    // Hidden under systemd, no session would start it: nothing enables the
    // user unit.
    EXPECT_EQ(text("X-GNOME-HiddenUnderSystemd"), "");
    g_key_file_free(file);
}

// systemd's autostart generator, which sessions started by systemd (GNOME,
// KDE Plasma) run at login, makes the agent's unit from the entry as it is
// shipped; with the agent gone (the package removed, its entry kept as a
// conffile) it makes none, so no session tries to start a missing program.
TEST(Packaging, TheAutostartGeneratorMakesTheAgentsUnitFromTheEntry) {
    // The generator's usual install path; the test is skipped where it is absent.
    const std::filesystem::path generator = "/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    if (!std::filesystem::exists(generator))
        GTEST_SKIP() << "systemd's autostart generator is not installed";
    const std::string entryName = "com.copperfen.Tallowick.agent.desktop";
    const std::string unitName = "app-com.copperfen.Tallowick.agent@autostart.service";
    const std::string builtAgent = TALLOWICK_BINARY_DIR "/TallowickAgent/TallowickAgent";
    struct Case {
        const char* name;
        std::string program;
        bool unitMade;
    };
    // The same entry pointing once at the built agent and once at a path that does not exist.
    for (const Case& c : {Case{"the agent installed", builtAgent, true},
                          Case{"the agent removed", "/nonexistent/TallowickAgent", false}}) {
        SCOPED_TRACE(c.name);
        test::TempDirectory folder{"tallowick-autostart"};
        std::string text = readText(std::filesystem::path(TALLOWICK_SOURCE_DIR) / "packaging" / entryName);
        // Every occurrence is replaced, since the entry names the program in both Exec and
        // TryExec.
        for (std::size_t at; (at = text.find(installedAgent)) != std::string::npos;)
            text.replace(at, std::strlen(installedAgent), c.program);
        std::filesystem::create_directories(folder / "xdg" / "autostart");
        folder.write("xdg/autostart/" + entryName, text);
        const auto out = folder / "out";
        std::filesystem::create_directories(out);
        test::ChildOptions options;
        // The generator reads entries from XDG_CONFIG_DIRS; XDG_CONFIG_HOME points at a folder
        // never created, so no real user entries join in.
        options.extraEnvironment = {"XDG_CONFIG_DIRS=" + (folder / "xdg").string(),
                                    "XDG_CONFIG_HOME=" + (folder / "home").string()};
        const test::ChildResult run =
            test::runChild(generator.string(), {out.string(), out.string(), out.string()}, options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(std::filesystem::exists(out / unitName), c.unitMade);
        // The link under the autostart target's wants folder is what starts the unit with that
        // target.
        EXPECT_EQ(std::filesystem::exists(out / "xdg-desktop-autostart.target.wants" / unitName), c.unitMade);
        if (c.unitMade)
            EXPECT_NE(readText(out / unitName).find("ExecStart=:" + builtAgent + "\n"), std::string::npos)
                << readText(out / unitName);
    }
}

} // namespace
} // namespace tallowick
