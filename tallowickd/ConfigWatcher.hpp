#pragma once

// Watches the managed-preference folders by polling: every interval it
// compares "path:mtime:size" of every product-domain file in the
// computer-level folder and in the console user's sub-folder with what it
// saw last, and calls onChange when anything was added, removed, renamed,
// rewritten or resized. No inotify: a poll also sees folders that appear
// later and costs two directory listings.
//
// The listing runs on the poll executor when one is given (a thread of its
// own that may block), else on the blocking pool, one poll at a time; only a
// change reaches the executor, where onChange runs.

#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallowick {

class ConfigWatcher {
public:
    ConfigWatcher(asio::any_io_executor executor, const Clock& clock, Paths paths,
                  std::function<std::optional<ConsoleUser>()> consoleUser,
                  std::optional<asio::any_io_executor> pollExecutor = std::nullopt);
    ~ConfigWatcher();

    std::function<void()> onChange;

    // Records the signature now (without calling back), then polls every
    // `interval` seconds, the first poll `interval` from now.
    void start(double interval);

    // The signature of the folders now; blocks on the file system.
    std::string currentSignature() const;
    // The same for a given console user's name.
    static std::string signature(const Paths& paths, const std::optional<std::string>& consoleUser);

private:
    std::function<std::string()> reader() const;

    asio::any_io_executor executor_;
    const Clock& clock_;
    const Paths paths_;
    const std::function<std::optional<ConsoleUser>()> consoleUser_;
    const asio::any_io_executor pollExecutor_;
    std::unique_ptr<ClockTimer> timer_;
    // Polls in flight hold this; the watcher's end makes them do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tallowick
