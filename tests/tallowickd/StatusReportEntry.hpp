#pragma once

// One workflow's entry of a status report ("status.plist"), its texts and
// whole numbers as texts; empty when the report or the entry is missing or
// unreadable (a test may look while the daemon replaces the file).

#include "TallowickKit/Model/ValuePlist.hpp"

#include <map>
#include <string>

namespace tallowick::test {

inline std::map<std::string, std::string> statusReportEntry(const std::string& plist, const std::string& workflowID)
{
    std::map<std::string, std::string> out;
    Value report;
    try {
        report = parsePlist(plist);
    } catch (const std::exception&) {
        return out;
    }
    const Value* workflows = report.getMap() ? report.getMap()->find("Workflows") : nullptr;
    const Value* entry = workflows && workflows->getMap() ? workflows->getMap()->find(workflowID) : nullptr;
    if (!entry || !entry->getMap())
        return out;
    for (const auto& [key, value] : *entry->getMap()) {
        if (const std::string* text = value.getText())
            out[key] = *text;
        else if (const std::optional<std::int64_t> number = value.getInteger())
            out[key] = std::to_string(*number);
    }
    return out;
}

} // namespace tallowick::test
