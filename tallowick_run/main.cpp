// tallowick-run: the first process of a unit that systemd starts for the
// daemon, to run one root script or policy command apart from the daemon's
// life (System/DetachedRun.hpp). It reads the run's request from the folder
// named on its command line, runs the program there with the process runner
// (the environment, time limit, output cap and kill of every run of the
// daemon), and writes how it ended into the same folder before it exits,
// so that the daemon, or the daemon that started after it, finds it.
//
// The result is written as soon as the program itself has ended, and the
// helper exits with it: what the program left running (a background
// process, say) is the unit's to end, as systemd stops a unit whose first
// process has ended, and does not hold the result back until the run's time
// limit.
//
// Its exit status is the program's (its signal number when a signal ended
// it; 1 when it could not start), so that systemd's record of the unit says
// how the run went; 2 when there was nothing to run. A terminate signal
// from systemd (the unit stopped) reaches the program too, since it is in
// the unit: this process outlives it to record how it ended.

#include "TallowickKit/System/DetachedRun.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

int main(int argc, char** argv)
{
    using namespace tallowick;
    if (argc != 2) {
        std::fprintf(stderr, "usage: tallowick-run <folder of the run>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::optional<DetachedRunRequest> request = DetachedRun::readRequest(folder);
    if (!request) {
        std::fprintf(stderr, "tallowick-run: no request to run in %s\n", folder.c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context context(1);
    asio::signal_set terminate(context, SIGTERM, SIGINT, SIGHUP);
    std::function<void(const asio::error_code&, int)> stay = [&](const asio::error_code& error, int) {
        if (!error)
            terminate.async_wait(stay);
    };
    terminate.async_wait(stay);

    // Recorded, and the helper gone, from the handler: the runner's watch
    // of the program's time limit stays pending while a background process
    // lives, and neither it nor the context's teardown (which would kill
    // the group at once) is the unit's way to end what is left.
    auto record = [&](std::exception_ptr failure, ProcessOutput output) {
        DetachedRunResult result;
        if (!failure) {
            result.output = std::move(output);
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const ProcessRunnerError& error) {
                result.launchFailure = error.detail();
            } catch (const std::exception& error) {
                result.launchFailure = request->program + ": " + error.what();
            }
        }
        try {
            DetachedRun::writeResult(folder, result);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tallowick-run: %s\n", error.what());
        }
        std::fflush(stderr);
        std::_Exit(result.output ? result.output->status & 0xff : 1);
    };
    auto run = ProcessRunner::run(request->program, request->arguments, request->environment, request->timeout,
                                  request->timing);
    asio::co_spawn(context, std::move(run), record);
    context.run();
    return 1;
}
