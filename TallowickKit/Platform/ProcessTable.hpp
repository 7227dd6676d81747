#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallowick {

struct ProcessEntry {
    int pid = 0;
    std::string name;                 // "comm": cut to 15 bytes by the kernel
    std::optional<std::string> path;  // the executable; none for kernel threads or when access is denied
};

// Every process of <procRoot>, in ascending pid order. A process that ends
// while the table is read is left out.
std::vector<ProcessEntry> listProcesses(const std::string& procRoot);

// Whether a process's name, its executable path or that path's last
// component equals name exactly. Long program names only match by path,
// since the kernel keeps 15 bytes of the name.
bool processRunning(const std::string& procRoot, const std::string& name);

} // namespace tallowick
