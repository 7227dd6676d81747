#pragma once

// The parsed values of every subcommand, filled by the parser registration in
// TallowickCLI.cpp. A command's own file takes its struct and does the work, so
// that only the registration unit includes the (slow to compile) parser.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::cli {

struct ShowOptions {
    std::optional<std::string> config;
    std::optional<std::string> json;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> message;
    std::optional<std::string> icon;
    std::optional<std::string> style;     // a DialogStyle raw value, checked by the parser
    std::optional<std::string> priority;  // a Priority raw value, checked by the parser
    std::optional<std::string> size;      // a DialogSize raw value, checked by the parser
    std::optional<std::string> button1;
    std::optional<std::string> button2;
    std::optional<std::string> button3;
    std::optional<std::int64_t> timeout;
    std::optional<std::string> timeoutButton;
    bool noWait = false;
};

struct WorkflowOptions {
    std::string workflowID;
};

struct StatusOptions {
    std::optional<std::string> workflowID;
    bool json = false;
    bool ea = false;
};

struct ResultOptions {
    std::string runID;
};

struct ValidateOptions {
    // One file is checked on its own; a folder, or several files, as the
    // daemon merges its managed set.
    std::vector<std::string> files;
    bool json = false;
};

struct PreviewOptions {
    std::string file;
    std::optional<std::string> dialog;
    std::optional<std::string> workflow;
    std::int64_t stage = 0;
    std::optional<std::string> snapshot;
    bool dark = false;
    std::optional<std::string> style;  // a DialogStyle raw value, checked by the parser
    std::optional<std::string> language;
    bool showValidation = false;
    bool sampleData = false;
};

struct LogsOptions {
    std::string last = "1h";
    bool follow = false;
    bool file = false;
};

} // namespace tallowick::cli
