#include "Tallowick/AboutComponents.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <system_error>

namespace tallowick {
namespace {

// A path with symbolic links followed names an existing file or directory;
// a dangling link counts as missing, and so does a path that cannot be
// examined.
bool existsFollowingLinks(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::string buildVersion() {
    return std::string(Identity::version);
}

} // namespace

std::vector<Component> AboutComponents::list(const InstalledLayout& layout, const ComponentFacts& facts) {
    std::vector<Component> rows;
    rows.push_back({"Tallowick", "Status app", facts.appVersion, true});

    std::string daemonDetail = "Background service \u00B7 checking\u2026";
    if (facts.daemonChecked)
        daemonDetail = facts.daemonVersion ? "Background service \u00B7 running" : "Background service \u00B7 not running";
    rows.push_back({"tallowickd", daemonDetail, facts.daemonVersion.value_or(missing), facts.daemonVersion.has_value()});

    // Every program of an installation comes from one build, so an agent
    // found in its place has this build's version.
    const bool agentInstalled = existsFollowingLinks(layout.agent());
    rows.push_back({"TallowickAgent", "Presents dialogs in the user session",
                    agentInstalled ? buildVersion() : missing, agentInstalled});

    const bool cliInstalled = existsFollowingLinks(layout.cli());
    rows.push_back({"tallowick",
                    cliInstalled ? "CLI \u00B7 " + layout.cli().string()
                                 : "CLI \u00B7 not linked in " + layout.binDirectory().string(),
                    cliInstalled ? buildVersion() : missing, cliInstalled});
    return rows;
}

const std::vector<Credit>& AboutComponents::credits() {
    static const std::vector<Credit> list = {
        {"CLI11", "https://github.com/CLIUtils/CLI11", "Parses the options and subcommands of the tallowick tool",
         "BSD 3-Clause License"},
    };
    return list;
}

const std::string& AboutComponents::frameworksLine() {
    static const std::string line =
        "Built with these platform frameworks: Qt Quick, Qt PDF, Qt Multimedia, Qt WebEngine, Qt D-Bus, systemd.";
    return line;
}

} // namespace tallowick
