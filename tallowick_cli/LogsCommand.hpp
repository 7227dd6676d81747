#pragma once

// `tallowick logs`: the journal entries of the product, or the daemon's file
// log, shown by journalctl or tail writing straight to the terminal.

#include "tallowick_cli/CommandOptions.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tallowick::cli {

struct LogsInvocation {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const LogsInvocation&) const = default;
};

// The program and arguments for the options; `logFile` is the file log of
// the data layout in use.
LogsInvocation logsInvocation(const LogsOptions& options, const std::filesystem::path& logFile);

// Runs the program of logsInvocation() until it ends and returns 0 whatever
// it did; throws when it cannot be started.
int runLogs(const LogsOptions& options);

} // namespace tallowick::cli
