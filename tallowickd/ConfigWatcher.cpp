#include "tallowickd/ConfigWatcher.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

namespace tallowick {

namespace {

void scan(const std::filesystem::path& directory, std::vector<std::string>& entries)
{
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error)
        return;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return;
        const std::filesystem::path path = it->path();
        if (!ConfigLoader::isTallowickDomain(path.stem().string()))
            continue;
        double mtime = 0;
        long long size = 0;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            mtime = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
            size = static_cast<long long>(info.st_size);
        }
        char number[64];
        const auto written = std::to_chars(number, number + sizeof number, mtime);
        entries.push_back(path.string() + ":" + std::string(number, written.ptr) + ":" + std::to_string(size));
    }
}

} // namespace

ConfigWatcher::ConfigWatcher(asio::any_io_executor executor, const Clock& clock, Paths paths,
                             std::function<std::optional<ConsoleUser>()> consoleUser,
                             std::optional<asio::any_io_executor> pollExecutor)
    : executor_(std::move(executor)), clock_(clock), paths_(std::move(paths)), consoleUser_(std::move(consoleUser)),
      // One poll at a time, also on the pool.
      pollExecutor_(pollExecutor ? std::move(*pollExecutor) : asio::make_strand(blockingPool().get_executor()))
{
}

ConfigWatcher::~ConfigWatcher()
{
    *alive_ = false;
}

std::string ConfigWatcher::signature(const Paths& paths, const std::optional<std::string>& consoleUser)
{
    std::vector<std::string> entries;
    scan(paths.managedPreferences, entries);
    if (consoleUser)
        scan(paths.managedPreferences / *consoleUser, entries);
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i)
        joined += (i ? "|" : "") + entries[i];
    return joined;
}

std::string ConfigWatcher::currentSignature() const
{
    return reader()();
}

std::function<std::string()> ConfigWatcher::reader() const
{
    // Copies: the pool may still read after the watcher is gone.
    return [paths = paths_, consoleUser = consoleUser_] {
        std::optional<std::string> name;
        if (consoleUser)
            if (const std::optional<ConsoleUser> user = consoleUser())
                name = user->name;
        return signature(paths, name);
    };
}

void ConfigWatcher::start(double interval)
{
    // The signature lives where the polls run; nothing there touches the
    // watcher but the post, which checks that it is still alive on its own
    // executor. The timer is armed first, so that it stays due with other
    // polls started just before (they share a wake-up); the first reading
    // still runs long before the first poll.
    struct Polling {
        std::function<std::string()> read;
        std::string signature;
    };
    auto polling = std::make_shared<Polling>(Polling{reader(), {}});
    timer_ = clock_.startRepeating(pollExecutor_, interval, interval,
                                   [this, polling, executor = executor_, alive = alive_] {
                                       std::string now = polling->read();
                                       if (now == polling->signature)
                                           return;
                                       polling->signature = std::move(now);
                                       asio::post(executor, [this, alive] {
                                           if (*alive && onChange)
                                               onChange();
                                       });
                                   });
    asio::post(pollExecutor_, [polling] { polling->signature = polling->read(); });
}

} // namespace tallowick
