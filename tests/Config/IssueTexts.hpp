#pragma once

// The findings of a configuration as the tests compare them: their one-line
// texts, in order.

#include "TallowickKit/Config/ConfigIssue.hpp"

#include <string>
#include <vector>

namespace tallowick::testing {

inline std::vector<std::string> texts(const std::vector<ConfigIssue>& issues) {
    std::vector<std::string> out;
    for (const ConfigIssue& issue : issues)
        out.push_back(issue.description());
    return out;
}

} // namespace tallowick::testing
