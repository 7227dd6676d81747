#pragma once

// Tells when some files may have changed: an inotify watch of each folder
// named (not recursive) for files written and closed, renamed into it,
// created or removed; with names given, only entries of those names count.
// It says only that something happened; what the files hold now is for the
// caller to read. Folders on sysfs or procfs report nothing: watch only
// ordinary files (logind's records, /etc).
//
//     auto monitor = FileChangeMonitor::open(executor, {{"/run/systemd/seats", {}}}, [] { ... });
//     if (!monitor) ... // the folder is missing: read each time instead
//
// The callback runs on the executor, once for every batch of events the
// watch had ready (a dropped-event overflow counts as activity too).
// Destroying the monitor closes the watch; no callback comes after that.

#include "TallowickKit/Platform/DescriptorWatch.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowick {

class FileChangeMonitor {
public:
    struct Folder {
        std::string path;
        // The entries that count; empty: every entry.
        std::vector<std::string> names;
    };

    // The monitor, or none with `error` set when a folder cannot be watched
    // (it does not exist, or inotify is unavailable).
    static std::unique_ptr<FileChangeMonitor> open(asio::any_io_executor executor, std::vector<Folder> folders,
                                                   std::function<void()> onActivity, std::string* error = nullptr);
    FileChangeMonitor(const FileChangeMonitor&) = delete;
    FileChangeMonitor& operator=(const FileChangeMonitor&) = delete;

private:
    explicit FileChangeMonitor(std::unique_ptr<DescriptorWatch> watch) : watch_(std::move(watch)) {}
    std::unique_ptr<DescriptorWatch> watch_;
};

} // namespace tallowick
