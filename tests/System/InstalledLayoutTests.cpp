/*
 * Tests the installed file locations that InstalledLayout derives from an installation prefix.
 * Every path is the prefix joined with a fixed relative place. For the prefix /usr, the daemon's
 * unit is additionally looked for under /lib. current() must take its prefix from the compiled
 * one.
 */
#include "TallowickKit/System/InstalledLayout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowick {
namespace {

// Every installed file sits where the packaging puts it, under the prefix.
TEST(InstalledLayout, PlacesEveryFileUnderThePrefix) {
    // /opt/tw is simply a prefix that is neither /usr nor /usr/local.
    const InstalledLayout layout{"/opt/tw"};
    const struct {
        const char* what;
        std::filesystem::path path;
        const char* expected;
    } cases[] = {
        {"tool", layout.cli(), "/opt/tw/bin/tallowick"},
        {"app", layout.app(), "/opt/tw/bin/Tallowick"},
        {"desktop file", layout.appDesktopFile(), "/opt/tw/share/applications/com.copperfen.Tallowick.desktop"},
        {"daemon", layout.daemon(), "/opt/tw/sbin/tallowickd"},
        {"agent", layout.agent(), "/opt/tw/libexec/tallowick/TallowickAgent"},
        {"preview", layout.previewHelper(), "/opt/tw/libexec/tallowick/tallowick-preview"},
        {"HTTPS helper", layout.httpsHelper(), "/opt/tw/libexec/tallowick/tallowick-https"},
        {"HTTPS helper's user", layout.httpsHelperUserFile(), "/opt/tw/lib/sysusers.d/tallowick-https.conf"},
        {"daemon unit", layout.daemonUnit(), "/opt/tw/lib/systemd/system/com.copperfen.Tallowick.daemon.service"},
        {"agent unit", layout.agentUnit(), "/opt/tw/lib/systemd/user/com.copperfen.Tallowick.agent.service"},
        {"login-window unit", layout.loginWindowUnit(),
         "/opt/tw/lib/systemd/user/com.copperfen.Tallowick.loginwindow.service"},
        {"bash", layout.bashCompletion(), "/opt/tw/share/bash-completion/completions/tallowick"},
        {"zsh", layout.zshCompletion(), "/opt/tw/share/zsh/vendor-completions/_tallowick"},
        {"fish", layout.fishCompletion(), "/opt/tw/share/fish/vendor_completions.d/tallowick.fish"},
    };
    // Each expected string is compared as a path, and the label is shown if the comparison fails.
    for (const auto& c : cases) {
        EXPECT_EQ(c.path, c.expected) << c.what;
    }
}

// Debian's packages put system units in /lib/systemd/system, which is
// /usr/lib/systemd/system only on a merged-/usr system.
TEST(InstalledLayout, TheDaemonsUnitIsAlsoLookedForInLibForThePrefixUsr) {
    const std::string unit = "com.copperfen.Tallowick.daemon.service";
    const struct {
        const char* prefix;
        std::vector<std::filesystem::path> expected;
    } cases[] = {
        {"/usr", {"/usr/lib/systemd/system/" + unit, "/lib/systemd/system/" + unit}},
        {"/usr/", {"/usr/lib/systemd/system/" + unit, "/lib/systemd/system/" + unit}},
        {"/usr/local", {"/usr/local/lib/systemd/system/" + unit}},
        {"/opt/tw", {"/opt/tw/lib/systemd/system/" + unit}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstalledLayout{c.prefix}.daemonUnitPlaces(), c.expected) << c.prefix;
}

TEST(InstalledLayout, CurrentUsesTheCompiledAbsolutePrefix) {
    const InstalledLayout layout = InstalledLayout::current();
    EXPECT_EQ(layout.prefix, std::filesystem::path(InstalledLayout::compiledPrefix()));
    // The compiled prefix must be absolute, and the bin folder sits directly under it.
    EXPECT_TRUE(layout.prefix.is_absolute()) << layout.prefix;
    EXPECT_EQ(layout.binDirectory(), layout.prefix / "bin");
}

} // namespace
} // namespace tallowick
