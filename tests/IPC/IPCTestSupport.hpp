#pragma once

// Shared pieces of the socket tests: a private temporary directory and an
// io_context served by one background thread, so a test body can wait for
// results without running the loop itself.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace tallowick::testing {

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-ipc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class LoopThread {
public:
    LoopThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~LoopThread() { stop(); }

    void stop() {
        if (thread_.joinable()) {
            work_.reset();
            io_.stop();
            thread_.join();
        }
    }

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs a coroutine on the loop and waits for its value. The wait is
    // bounded only so that a broken build fails instead of hanging CI.
    template <typename T>
    T await(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "operation never completed";
            std::abort();
        }
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Waits for a future with the same hang guard.
template <typename T>
T waitFor(std::future<T>& future) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "operation never completed";
        std::abort();
    }
    return future.get();
}

} // namespace tallowick::testing
