#pragma once

// What the About window lists: the installed components with their versions
// and whether each is in place, and the open-source library credited. The
// components are worked out afresh from the installation on every call, so
// a program installed or removed meanwhile shows at once.

#include "TallowickKit/System/InstalledLayout.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// One row of the component list; `name` is also its identity.
struct Component {
    std::string name;
    std::string detail;
    std::string version;
    bool ok = false;  // a success mark when true, a warning mark when false

    bool operator==(const Component&) const = default;
};

// One credited library; `name` is also its identity.
struct Credit {
    std::string name;
    std::string url;
    std::string description;
    std::string license;

    bool operator==(const Credit&) const = default;
};

// What the rows depend on besides the files of the installation.
struct ComponentFacts {
    std::string appVersion;
    // The daemon's version from its ping; none before or without an answer.
    std::optional<std::string> daemonVersion;
    // Whether the ping has finished, answered or not.
    bool daemonChecked = false;
};

struct AboutComponents {
    AboutComponents() = delete;

    // The four rows, in order: the app, the daemon, the session agent and the
    // command-line tool, the last two looked up under the layout's prefix.
    static std::vector<Component> list(const InstalledLayout& layout, const ComponentFacts& facts);

    // The fixed list of credited libraries.
    static const std::vector<Credit>& credits();

    // The line after the credits that names the frameworks the system is
    // built on.
    static const std::string& frameworksLine();

    // The placeholder of a missing version: one en dash.
    static constexpr const char* missing = "\u2013";
};

} // namespace tallowick
