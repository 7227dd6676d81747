/*
 * Tests the table that maps settings-pane names to system-settings links. It also tests
 * SettingsPane::url, which looks a text up by name in any case or returns a complete link as
 * given. linkFor turns the optional URL into its absolute text so that results compare as strings.
 */
#include "TallowickKit/Model/SettingsPane.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace tallowick;

namespace {

std::optional<std::string> linkFor(std::string_view text)
{
    std::optional<URL> url = SettingsPane::url(text);
    if (!url)
        return std::nullopt;
    return url->absoluteString();
}

}  // namespace

TEST(SettingsPane, table_has_36_names_unique_in_any_case_and_every_link_parses)
{
    const auto& known = SettingsPane::known();
    EXPECT_EQ(known.size(), 36u);
    std::set<std::string> lowered;
    for (const auto& [name, link] : known) {
        SCOPED_TRACE(name);
        std::string lower;
        // Only ASCII A to Z are lowered. If two names differed only in case, the set would end up
        // smaller than the table.
        for (char c : name)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        lowered.insert(lower);
        // rfind from position 0 can find the prefix only at the start, so this checks that every
        // link begins with the scheme.
        EXPECT_EQ(link.rfind("x-apple.systempreferences:", 0), 0u);
        EXPECT_EQ(linkFor(name), link);
    }
    EXPECT_EQ(lowered.size(), known.size());
}

TEST(SettingsPane, names_are_found_in_any_case)
{
    const std::string fileVault = "x-apple.systempreferences:com.apple.preference.security?FileVault";
    for (const char* name : {"filevault", "FileVault", "FILEVAULT", "fIlEvAuLt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(linkFor(name), fileVault);
    }
    const std::string profiles = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";
    EXPECT_EQ(linkFor("profiles"), profiles);
    // Two names can share one link, as profiles and deviceManagement do here.
    EXPECT_EQ(linkFor("deviceManagement"), profiles);
    EXPECT_EQ(linkFor("DEVICEMANAGEMENT"), profiles);
    EXPECT_EQ(linkFor("privacy.camera"), "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera");
}

TEST(SettingsPane, unknown_names_and_odd_links_give_none)
{
    EXPECT_EQ(linkFor("nosuchpane"), std::nullopt);
    EXPECT_EQ(linkFor(""), std::nullopt);
    // Names are not trimmed, so a leading space makes the lookup fail.
    EXPECT_EQ(linkFor(" filevault"), std::nullopt);
    // The scheme must be written exactly; in other case it is looked up as a name.
    EXPECT_EQ(linkFor("X-apple.systempreferences:com.apple.Battery-Settings.extension"), std::nullopt);
}

TEST(SettingsPane, complete_links_are_returned_as_given)
{
    const std::string custom = "x-apple.systempreferences:com.example.NotInTheTable";
    EXPECT_EQ(linkFor(custom), custom);
    EXPECT_EQ(linkFor("x-apple.systempreferences:com.apple.Battery-Settings.extension"),
              "x-apple.systempreferences:com.apple.Battery-Settings.extension");
}

TEST(SettingsPane, table_is_built_once_when_first_used_from_several_threads)
{
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &SettingsPane::known(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const void* address : seen)
        EXPECT_EQ(address, seen[0]);
}
