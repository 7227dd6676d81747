/*
 * Lists processes from a proc tree below a given root. listProcesses turns each numeric entry into
 * a ProcessEntry of pid, the name from comm and the executable path, sorted by pid. processRunning
 * matches a name against that list. Each call reads the tree afresh.
 */
#include "TallowickKit/Platform/ProcessTable.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace tallowick {

namespace {

std::optional<int> pidFromName(std::string_view name) {
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries that are not numbers, such as "self" or "sys", and a pid of 0 or below give none.
    if (name.empty() || ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<std::string> executablePath(const std::string& link) {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink does not terminate the text. A result that fills the buffer may be cut, so it
    // counts as none, as does a failed read.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    // A program replaced on disk since it started still runs under its path.
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
    return textFromBytes(buffer);
}

} // namespace

std::vector<ProcessEntry> listProcesses(const std::string& procRoot) {
    std::vector<ProcessEntry> processes;
    auto names = listDirectory(procRoot);
    if (!names) return processes;
    for (const std::string& name : *names) {
        auto pid = pidFromName(name);
        if (!pid) continue;
        const std::string base = procRoot + "/" + name;
        auto comm = readSmallFile(base + "/comm", 4096);
        // A process that ended between the listing and this read has no comm and is left out.
        if (!comm) continue;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        processes.push_back({*pid, textFromBytes(*comm), executablePath(base + "/exe")});
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return processes;
}

bool processRunning(const std::string& procRoot, const std::string& name) {
    for (const ProcessEntry& process : listProcesses(procRoot)) {
        if (process.name == name) return true;
        if (!process.path) continue;
        // A process matches by its comm name, by its whole path, or by the last component of its
        // path: "firefox-esr" matches /usr/bin/firefox-esr by its last component.
        if (*process.path == name) return true;
        std::size_t slash = process.path->rfind('/');
        if (slash != std::string::npos && process.path->compare(slash + 1, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

} // namespace tallowick
