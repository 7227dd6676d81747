/*
 * Builds an inotify descriptor with one watch per folder and a map from watch number to the names
 * that count there. The map is moved into the `drain` lambda, which becomes the only holder of
 * that filter. The descriptor and `drain` go to a `DescriptorWatch`, which calls `drain` on the
 * executor whenever events are readable and calls `onActivity` when it returns true.
 */
#include "TallowickKit/Platform/FileChangeMonitor.hpp"

#include "TallowickKit/System/UniqueFd.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace tallowick {

namespace {

constexpr std::uint32_t changes = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;

} // namespace

std::unique_ptr<FileChangeMonitor> FileChangeMonitor::open(asio::any_io_executor executor, std::vector<Folder> folders,
                                                           std::function<void()> onActivity, std::string* error)
{
    // Reads `errno` when called, so it must run right after the failing system call, before
    // anything else can change `errno`.
    auto fail = [error](const std::string& what) -> std::unique_ptr<FileChangeMonitor> {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return nullptr;
    };
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd)
        return fail("inotify");
    // The names that count, by watch; an empty list counts every entry.
    std::map<int, std::vector<std::string>> names;
    for (Folder& folder : folders) {
        // `IN_ONLYDIR` makes a path that is not a directory fail here instead of watching a file.
        const int watch = ::inotify_add_watch(fd.get(), folder.path.c_str(), changes | IN_ONLYDIR);
        if (watch < 0)
            return fail(folder.path);
        // Adding the same folder twice returns the same watch number, so the later names list
        // replaces the earlier one.
        names[watch] = std::move(folder.names);
    }
    auto drain = [names = std::move(names)](int descriptor) {
        alignas(inotify_event) char buffer[8192];
        bool activity = false;
        // Reads until the non-blocking descriptor reports no more data (`EAGAIN`) or an error, so
        // one readiness handles every queued event.
        for (;;) {
            const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return activity;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Each record is the fixed header plus `len` bytes of padded name, which gives the
                // offset of the next record.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An overflow record is not tied to any folder's watch, so it counts before the
                // map lookup.
                if (event->mask & IN_Q_OVERFLOW) {
                    activity = true;
                    continue;
                }
                const auto wanted = names.find(event->wd);
                if (wanted == names.end())
                    continue;
                // Events about the folder itself carry no name; they count only for folders with
                // an empty list.
                const std::string name = event->len ? std::string(event->name) : std::string();
                const std::vector<std::string>& only = wanted->second;
                if (only.empty() || std::find(only.begin(), only.end(), name) != only.end())
                    activity = true;
            }
        }
    };
    auto watch = std::make_unique<DescriptorWatch>(std::move(executor), std::move(fd), std::move(drain),
                                                   std::move(onActivity));
    return std::unique_ptr<FileChangeMonitor>(new FileChangeMonitor(std::move(watch)));
}

} // namespace tallowick
