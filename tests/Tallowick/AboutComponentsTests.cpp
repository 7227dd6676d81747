/*
 * Tests the rows AboutComponents::list builds from an InstalledLayout and ComponentFacts: always
 * four, with the status app first and the daemon second. The daemon row follows the facts alone,
 * while the agent and CLI rows depend on files under the layout's prefix. Also covers the credits
 * and the frameworks line. touch and row are local helpers for building files and finding rows.
 */
#include "Tallowick/AboutComponents.hpp"

#include "Support/TempDirectory.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tallowick {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, so any path under a fresh temporary prefix can be made
// into a file; the content only makes it non-empty.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
}

// Throws rather than returning a default, so a row missing by name fails the test instead of being
// compared as empty.
const Component& row(const std::vector<Component>& rows, const std::string& name) {
    for (const Component& r : rows)
        if (r.name == name)
            return r;
    throw std::runtime_error("no row " + name);
}

// The daemon row follows the check: checking, then running or not running;
// its mark follows the version alone, so it is a warning while checking.
TEST(AboutComponents, DaemonRowFollowsTheCheck) {
    // No files can exist under this prefix, so across the cases only the daemon row varies.
    const InstalledLayout layout{"/nonexistent-prefix"};
    const struct {
        const char* what;
        ComponentFacts facts;
        Component expected;
    } cases[] = {
        {"checking", {"0.1.4", std::nullopt, false},
         {"tallowickd", "Background service \u00B7 checking\u2026", "\u2013", false}},
        {"running", {"0.1.4", "0.1.4", true}, {"tallowickd", "Background service \u00B7 running", "0.1.4", true}},
        {"not running", {"0.1.4", std::nullopt, true},
         {"tallowickd", "Background service \u00B7 not running", "\u2013", false}},
    };
    for (const auto& c : cases) {
        // Read against the expected rows, the third fact false gives checking whatever the second
        // holds; true with no daemon version gives not running; true with a version gives running,
        // showing that version and an ok mark.
        const auto rows = AboutComponents::list(layout, c.facts);
        ASSERT_EQ(rows.size(), 4u) << c.what;
        EXPECT_EQ(rows[1], c.expected) << c.what;
        // The status app row takes its version from the first fact and stays the same in every
        // daemon case.
        EXPECT_EQ(rows[0], (Component{"Tallowick", "Status app", "0.1.4", true})) << c.what;
    }
}

// The agent and the tool count as installed when their files exist in the
// installed layout, links followed; a dangling link counts as missing.
TEST(AboutComponents, InstalledProgramsAreLookedUpUnderThePrefix) {
    test::TempDirectory prefix;
    const InstalledLayout layout{prefix.path()};
    const ComponentFacts facts{"0.1.4", std::nullopt, true};

    // The prefix is still empty here, so both programs are missing and the CLI detail names the
    // bin directory under the prefix.
    auto rows = AboutComponents::list(layout, facts);
    EXPECT_EQ(row(rows, "TallowickAgent"),
              (Component{"TallowickAgent", "Presents dialogs in the user session", "\u2013", false}));
    EXPECT_EQ(row(rows, "tallowick"),
              (Component{"tallowick", "CLI \u00B7 not linked in " + (prefix.path() / "bin").string(), "\u2013", false}));

    // The agent is a plain file, while the CLI is a link in the bin directory to a file elsewhere
    // under the prefix. Once found, both show Identity::version, not the "0.1.4" in the facts.
    touch(layout.agent());
    touch(prefix.path() / "opt" / "tallowick-cli");
    fs::create_directories(layout.binDirectory());
    fs::create_symlink(prefix.path() / "opt" / "tallowick-cli", layout.cli());
    rows = AboutComponents::list(layout, facts);
    EXPECT_EQ(row(rows, "TallowickAgent"),
              (Component{"TallowickAgent", "Presents dialogs in the user session", std::string(Identity::version),
                         true}));
    EXPECT_EQ(row(rows, "tallowick"),
              (Component{"tallowick", "CLI \u00B7 " + layout.cli().string(), std::string(Identity::version), true}));

    // The link's target goes away: the link dangles and counts as missing.
    fs::remove(prefix.path() / "opt" / "tallowick-cli");
    rows = AboutComponents::list(layout, facts);
    EXPECT_FALSE(row(rows, "tallowick").ok);
    // A dangling link reads exactly like a CLI that was never linked.
    EXPECT_EQ(row(rows, "tallowick").detail, "CLI \u00B7 not linked in " + layout.binDirectory().string());
}

TEST(AboutComponents, CreditsTheArgumentParserAndNamesTheFrameworks) {
    // There is exactly one credit, so the check on index 0 names the whole list.
    ASSERT_EQ(AboutComponents::credits().size(), 1u);
    EXPECT_EQ(AboutComponents::credits()[0].name, "CLI11");
    EXPECT_EQ(AboutComponents::credits()[0].url, "https://github.com/CLIUtils/CLI11");
    const std::string& line = AboutComponents::frameworksLine();
    EXPECT_TRUE(line.starts_with("Built with ")) << line;
    // Only the text from the colon onward is fixed; what follows "Built with " before it is not
    // pinned.
    EXPECT_NE(line.find(": Qt Quick, Qt PDF, Qt Multimedia, Qt WebEngine, Qt D-Bus, systemd."), std::string::npos)
        << line;
}

} // namespace
} // namespace tallowick
