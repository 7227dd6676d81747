#pragma once

// Waits on the executor for a descriptor to become readable, again and
// again: each time it calls `drain` with the descriptor (which reads what is
// there without blocking and says whether any of it counts), then
// `onActivity` when it did. The watch owns the descriptor (a dup() of one
// that a library keeps will do) and closes it on the executor. Destroying
// the watch stops it at once: no callback after that, even one already due.
//
//     watch_ = std::make_unique<DescriptorWatch>(executor, std::move(fd), drainMessages, onActivity);

#include "TallowickKit/System/UniqueFd.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace tallowick {

class DescriptorWatch {
public:
    DescriptorWatch(asio::any_io_executor executor, UniqueFd fd, std::function<bool(int fd)> drain,
                    std::function<void()> onActivity);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tallowick
