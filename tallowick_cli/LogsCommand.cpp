#include "tallowick_cli/LogsCommand.hpp"

#include "TallowickKit/System/Identity.hpp"
#include "tallowick_cli/ForegroundProgram.hpp"

namespace tallowick::cli {
namespace {

constexpr const char* journalctl = "/usr/bin/journalctl";
constexpr const char* tail = "/usr/bin/tail";

// The options both journal views share: every priority, precise times, and
// only the entries the product's programs wrote.
std::vector<std::string> journalFilter() {
    return {"--priority=debug", "-o", "short-iso-precise",
            "TALLOWICK_SUBSYSTEM=" + std::string(Identity::logSubsystem)};
}

} // namespace

LogsInvocation logsInvocation(const LogsOptions& options, const std::filesystem::path& logFile) {
    if (options.file) {
        if (options.follow)
            return {tail, {"-n", "200", "-F", logFile.string()}};
        return {tail, {"-n", "500", logFile.string()}};
    }
    // The range is passed on as it is; journalctl judges its form. Joined to
    // its option it can never be taken for another option.
    std::vector<std::string> arguments = {"--no-pager"};
    if (options.follow) {
        arguments.insert(arguments.end(), {"-f", "-n", "0"});
    } else {
        arguments.push_back("--since=-" + options.last);
    }
    for (std::string& word : journalFilter())
        arguments.push_back(std::move(word));
    return {journalctl, std::move(arguments)};
}

int runLogs(const LogsOptions& options) {
    LogsInvocation invocation = logsInvocation(options, Paths::current().logFile());
    runForeground(invocation.program, invocation.arguments);
    // The child has said what went wrong, if anything: its status is its own.
    return 0;
}

} // namespace tallowick::cli
