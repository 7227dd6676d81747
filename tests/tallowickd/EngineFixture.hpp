#pragma once

// The engine in process for tests, on a manual clock and a fake machine:
// the timers the daemon lives by are driven by advance(), never slept
// through, and run() drives the loop until a coroutine ends.

#include "tallowickd/Engine.hpp"

#include "Support/RecordingLog.hpp"
#include "Support/TempDirectory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tallowick::testing {

namespace fs = std::filesystem;

struct FakeMachine {
    std::optional<ConsoleUser> console = ConsoleUser{"alice", 1001, 1001};
    std::string bootID = "BOOT-1";
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
    {
        ::setenv("TALLOWICK_DEV", "1", 1);
        paths = Paths{folder.path() / "data", folder.path() / "data" / "ManagedPreferences", std::nullopt};
        paths.createDirectories();
        fs::create_directories(paths.managedPreferences);
        EngineOptions options;
        options.platform.clock = &clock;
        options.platform.consoleUser = [machine = machine] { return machine->console; };
        options.platform.bootSessionUUID = [machine = machine] { return machine->bootID; };
        options.platform.sessionOfProcess = [](pid_t) { return std::optional<SeatSession>(); };
        options.platform.userName = [](std::uint32_t uid) { return std::optional<std::string>("user" + std::to_string(uid)); };
        options.log = &log.log();
        engine = Engine::create(context.get_executor(), paths, options);
    }
    ~EngineTest() override { ::unsetenv("TALLOWICK_DEV"); }

    // Runs the loop until `done` holds; pool work comes back in between.
    bool drive(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            context.restart();
            context.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void run(asio::awaitable<void> work)
    {
        bool finished = false;
        asio::co_spawn(context, std::move(work), [&](std::exception_ptr failure) {
            finished = true;
            if (failure)
                std::rethrow_exception(failure);
        });
        ASSERT_TRUE(drive([&] { return finished; }));
    }
    std::string readFile(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ::tallowick::test::TempDirectory folder;
    Paths paths;
    ManualClock clock{Date{800000000}};
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    tallowick::testing::RecordingLog log;
    asio::io_context context;
    std::shared_ptr<Engine> engine;
};

} // namespace tallowick::testing
