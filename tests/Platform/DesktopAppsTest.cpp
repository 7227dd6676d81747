/*
 * Tests for finding the version of an installed desktop application. First come the two pure
 * helpers: reducing a Debian version to its upstream part, and picking the first release from
 * AppStream metainfo. Then DesktopAppsTree builds a fake machine under a temporary root and
 * queries it through installedDesktopAppVersion. There, metainfo is preferred, then the version of
 * the dpkg package listing the desktop file, then "0" when a valid entry has neither. The last
 * test queries the dpkg list and status files directly.
 */
#include "TallowickKit/Platform/DesktopApps.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::TempTree;

// A minimal valid application entry, shared by every candidate that must count as a real desktop
// file.
constexpr const char* desktopEntry = "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\n";

TEST(DesktopApps, UpstreamVersionDropsEpochAndRevision) {
    struct Case {
        const char* debian;
        const char* upstream;
    };
    // The epoch ends at the first colon and the revision starts at the last dash. For example,
    // "2:1.0-rc1-3" loses "2:" and "-3", leaving "1.0-rc1".
    const Case cases[] = {
        {"1:115.3.1esr-1~deb12u1", "115.3.1esr"},
        {"2.36-9+deb12u4", "2.36"},
        {"1.2.3", "1.2.3"},             // a native package has no revision
        {"2:1.0-rc1-3", "1.0-rc1"},     // only the last dash starts the revision
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debian);
        EXPECT_EQ(upstreamVersion(c.debian), c.upstream);
    }
}

TEST(DesktopApps, FirstReleaseOfTheMetainfo) {
    struct Case {
        const char* what;
        const char* xml;
        std::optional<std::string> version;
    };
    // The first release element that has a version attribute wins. Attribute order and quote style
    // do not matter, and the attribute name must match exactly, so subversion is not taken.
    const Case cases[] = {
        {"newest release first", R"(<component><releases><release version="46.2" date="2024-05-01"/>
<release version="46.1"/></releases></component>)", "46.2"},
        {"attribute after another", R"(<releases><release date="2024" version='3.0'>notes</release></releases>)", "3.0"},
        {"no releases", "<component><name>x</name></component>", std::nullopt},
        {"a release without version is skipped", R"(<releases><release date="1"/><release version="2"/></releases>)", "2"},
        {"an attribute that merely ends in version", R"(<release subversion="9" version="1.5"/>)", "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstReleaseVersion(c.xml), c.version);
    }
}

class DesktopAppsTree : public ::testing::Test {
protected:
    // The editor has metainfo. The viewer is listed by the viewer:amd64 dpkg file, and its stanza
    // in status carries a version. The plain file lies outside the application folders. Notes is
    // invalid under usr/local but valid in the flatpak exports.
    void SetUp() override {
        roots = MachineRoots::under(tree.root());
        editor = tree.write("usr/share/applications/org.example.Editor.desktop", desktopEntry);
        tree.write("usr/share/metainfo/org.example.Editor.metainfo.xml",
                   R"(<component><releases><release version="46.2"/></releases></component>)");
        viewer = tree.write("usr/share/applications/viewer.desktop", desktopEntry);
        // The list file's name carries an architecture suffix, yet owningPackage reports the bare
        // package name, as the dpkg test below expects.
        tree.write("var/lib/dpkg/info/viewer:amd64.list", "/.\n/usr\n" + viewer + "\n");
        tree.write("var/lib/dpkg/info/other.list", "/usr/bin/other\n");
        // Two stanzas separated by blank lines; only the viewer's version has an epoch and
        // revision to strip.
        tree.write("var/lib/dpkg/status",
                   "Package: other\nStatus: install ok installed\nVersion: 9\n\n"
                   "Package: viewer\nStatus: install ok installed\nArchitecture: amd64\n"
                   "Version: 1:3.38.0-2+b1\nDescription: a viewer\n\n");
        plain = tree.write("opt/plain.desktop", desktopEntry);
        tree.write("usr/local/share/applications/notes.desktop", "not a desktop file\n");
        tree.write("var/lib/flatpak/exports/share/applications/notes.desktop", desktopEntry);
    }

    // Runs the lookup against the fixture's roots, by identifier, by path, or both.
    std::optional<std::string> version(std::optional<std::string> bundleID, std::optional<std::string> path) {
        return installedDesktopAppVersion(roots, bundleID, path);
    }

    TempTree tree;
    MachineRoots roots;
    std::string editor, viewer, plain;
};

TEST_F(DesktopAppsTree, VersionSources) {
    EXPECT_EQ(version("org.example.Editor", std::nullopt), "46.2");  // metainfo
    // "1:3.38.0-2+b1" from dpkg status is reduced to "3.38.0" by the upstream rule.
    EXPECT_EQ(version("viewer", std::nullopt), "3.38.0");             // owning package
    // "0" means the entry was found but nothing gives its version, unlike nullopt, which means no
    // entry was found.
    EXPECT_EQ(version(std::nullopt, plain), "0");                     // neither
}

TEST_F(DesktopAppsTree, CandidateRules) {
    EXPECT_EQ(version(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(version("missing.app", std::nullopt), std::nullopt);
    // A path to another application is skipped; the folders decide.
    EXPECT_EQ(version("viewer", editor), "3.38.0");
    EXPECT_EQ(version("org.example.Editor", editor), "46.2");
    // A candidate that is no desktop file is passed over for the next folder.
    EXPECT_EQ(version("notes", std::nullopt), "0");
    // Given directly as a path, an invalid file gives nothing, with no fallback to other folders.
    EXPECT_EQ(version(std::nullopt, tree.path("usr/local/share/applications/notes.desktop")), std::nullopt);
    EXPECT_EQ(version(std::nullopt, tree.path("opt/missing.desktop")), std::nullopt);
    // An identifier cannot reach outside the application folders.
    EXPECT_EQ(version("../../../../opt/plain", std::nullopt), std::nullopt);
}

TEST_F(DesktopAppsTree, DpkgDatabase) {
    EXPECT_EQ(owningPackage(roots.dpkg, viewer), "viewer");
    // Listed paths are matched as whole lines, so "/usr", which is listed, is found but "/usr/bin"
    // is not.
    EXPECT_EQ(owningPackage(roots.dpkg, "/usr/bin"), std::nullopt);  // a prefix of a listed path is no match
    EXPECT_EQ(installedPackageVersion(roots.dpkg, "other"), "9");
    EXPECT_EQ(installedPackageVersion(roots.dpkg, "absent"), std::nullopt);
}

} // namespace
} // namespace tallowick
