/*
 * Runs a repeating readability wait for one descriptor on an asio executor, with all state kept in
 * a shared `State`. The constructor dispatches the first wait. Each completed wait calls `drain`,
 * re-arms, then calls `onActivity` when `drain` returned true. Every pending handler holds a
 * `shared_ptr` to `State`, so the descriptor outlives the watch object until those handlers
 * finish. The destructor sets `stopped` at once and dispatches the teardown that drops the
 * callbacks and closes the descriptor.
 */
#include "TallowickKit/Platform/DescriptorWatch.hpp"

#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>

namespace tallowick {

struct DescriptorWatch::State {
    State(asio::any_io_executor executor, UniqueFd fd, std::function<bool(int)> drain,
          std::function<void()> onActivity)
        : executor(executor), descriptor(executor, fd.release()), drain(std::move(drain)),
          onActivity(std::move(onActivity))
    {
    }
    asio::any_io_executor executor;
    asio::posix::stream_descriptor descriptor;  // closes the descriptor when the last handler is gone
    std::function<bool(int)> drain;
    std::function<void()> onActivity;
    // Set at once by the destructor, from any thread.
    std::atomic<bool> stopped{false};
};

namespace {

void awaitReadable(const std::shared_ptr<DescriptorWatch::State>& state)
{
    state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [state](const asio::error_code& error) {
        if (error || state->stopped)
            return;
        const bool activity = state->drain(state->descriptor.native_handle());
        // The wait is re-armed before the callback runs, so a callback that destroys the watch
        // still finds a wait in place. The later close cancels that wait, and its handler then
        // returns on the error.
        awaitReadable(state);
        // Copied: the callback may end the watch.
        const std::function<void()> callback = state->onActivity;
        if (activity && callback && !state->stopped)
            callback();
    });
}

} // namespace

DescriptorWatch::DescriptorWatch(asio::any_io_executor executor, UniqueFd fd, std::function<bool(int)> drain,
                                 std::function<void()> onActivity)
    : state_(std::make_shared<State>(executor, std::move(fd), std::move(drain), std::move(onActivity)))
{
    // If the watch is destroyed before this runs, `stopped` is already true and no wait is ever
    // started.
    asio::dispatch(executor, [state = state_] {
        if (!state->stopped)
            awaitReadable(state);
    });
}

DescriptorWatch::~DescriptorWatch()
{
    // Set before dispatching, so a handler that is already queued sees it and returns without
    // calling `drain` or `onActivity`.
    state_->stopped = true;
    // The descriptor is touched only on its executor.
    asio::dispatch(state_->executor, [state = state_] {
        state->onActivity = nullptr;
        state->drain = nullptr;
        asio::error_code ignored;
        state->descriptor.close(ignored);
    });
}

} // namespace tallowick
