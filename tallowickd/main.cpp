// tallowickd: the root service. Prepares the data folders and the file log,
// builds the engine, the socket server, the trigger hub and the
// configuration watcher, starts the engine, then accepts clients and runs
// until SIGTERM (or SIGINT), saying who sent it. Everything runs on one
// thread's event loop; blocking work goes to the pool, and the periodic
// polls read on a thread of their own.

#include "tallowickd/ConfigWatcher.hpp"
#include "tallowickd/Engine.hpp"
#include "tallowickd/ScriptUnits.hpp"
#include "tallowickd/ServiceManager.hpp"
#include "tallowickd/StopSignals.hpp"
#include "tallowickd/TriggerHub.hpp"
#include "tallowickd/XPCServer.hpp"

#include "TallowickKit/IPC/SocketLocation.hpp"
#include "TallowickKit/Logging/FileLogSink.hpp"
#include "TallowickKit/System/InstalledLayout.hpp"
#include "TallowickKit/System/Sha256Hasher.hpp"
#include "TallowickKit/System/Spawn.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace tallowick;

namespace {

constexpr double configPollSeconds = 10;

// The status of a command line the daemon cannot take, as getopt's programs
// have it.
constexpr int usageErrorStatus = 2;

constexpr const char* helpText =
    "Usage: tallowickd [--foreground]\n"
    "\n"
    "The Tallowick daemon: runs the managed workflows and asks the agent of the\n"
    "console user's session to show their dialogs. It runs as root, started by\n"
    "com.copperfen.Tallowick.daemon.service; SIGTERM ends it. See tallowickd(8).\n"
    "\n"
    "Options:\n"
    "  --foreground  stay attached to the terminal and write the log to standard\n"
    "                error as well\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n";

} // namespace

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits it.
    StopSignals::block();

    // 0. The command line: help and the version print and end, and a word
    // the daemon does not know starts nothing.
    bool foreground = false;
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--foreground") == 0) {
            foreground = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            help = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            version = true;
        } else {
            std::cerr << "tallowickd: unknown option '" << argv[i] << "'\nRun with --help for more information.\n";
            return usageErrorStatus;
        }
    }
    if (help) {
        std::cout << helpText;
        return 0;
    }
    if (version) {
        std::cout << Identity::version << "\n";
        return 0;
    }

    // 1. The data folders; nothing can be logged before them.
    const Paths paths = Paths::current();
    try {
        paths.createDirectories();
    } catch (const std::exception& error) {
        std::cerr << "tallowickd: cannot create " << paths.root.string() << ": " << error.what() << "\n";
        return 1;
    }

    // 2–4. The file log, the echo, the start line.
    const auto fileSink = std::make_shared<FileLogSink>(paths.logFile(), 10485760, 5);
    Log& log = Log::shared();
    log.addSink(fileSink);
    log.echoToStderr = foreground;
    const bool devMode = Identity::isDevMode();
    log.log(LogLevel::notice, LogCategory::daemon,
            "tallowickd " + std::string(Identity::version) + " starting (uid " + std::to_string(::getuid()) +
                ", dev mode: " + (devMode ? "true" : "false") + ", root: " + paths.root.string() + ")");
    // The media cache names and checks its files by SHA-256: a libgcrypt
    // that cannot hash is reported now, not at the first download.
    try {
        Sha256Hasher::checkUsable();
    } catch (const std::exception& error) {
        log.log(LogLevel::error, LogCategory::media, error.what());
    }

    // 5. The process-wide objects, all on this thread's loop. The console
    // user and the machine's values are watched, not read per request.
    asio::io_context context(1);
    const auto executor = context.get_executor();
    EngineOptions engineOptions;
    const std::shared_ptr<SessionFacts> facts = SessionFacts::start(executor);
    engineOptions.platform = EnginePlatform::live(facts);
    // Under systemd, root scripts and policy runs are units of their own;
    // what an earlier daemon left running is followed from the start, so a
    // policy it started keeps the policy lock.
    if (!devMode && ScriptUnits::available()) {
        engineOptions.scriptUnits = std::make_shared<ScriptUnits>(
            ScriptUnits::Options{paths.root / "Units", InstalledLayout::helperProgram("tallowick-run"), {}});
        engineOptions.scriptUnits->adopt(executor, log);
    }
    const auto engine = Engine::create(executor, paths, std::move(engineOptions));
    // A switch of console user moves the lanes to the new user's agent at
    // once (without a watch the next pass finds it).
    facts->whenConsoleChanges([weak = std::weak_ptr<Engine>(engine)] {
        if (const auto engine = weak.lock())
            engine->spawn("Console switch", engine->consoleChanged());
    });
    const std::string serviceName = Identity::machServiceName();
    std::optional<XPCServer> server;
    try {
        const SocketLocation location = currentSocketLocation(serviceName, devMode);
        ListenerOptions options;
        // Under systemd the socket unit listens, across restarts too; the
        // daemon binds its own only without one.
        options.inheritedDescriptor = ServiceManager::listeningSocket(location.socket, log);
        if (options.inheritedDescriptor < 0)
            prepareSocketDirectory(location, true);
        if (!devMode)
            options.trustedPrograms = TrustedPrograms(InstalledLayout::current().clientPrograms());
        server.emplace(engine, location.socket, std::move(options));
    } catch (const std::exception& error) {
        log.log(LogLevel::error, LogCategory::xpc, error.what());
        fileSink->flush();
        return 1;
    }
    // The polls (the configuration folders every 10 s, the power supplies as
    // often where udev does not report them) read on a thread of their own,
    // both in one wake-up: a poll that finds nothing new wakes nothing else.
    asio::io_context polls(1);
    const auto pollWork = asio::make_work_guard(polls);
    std::thread pollThread([&polls] { polls.run(); });
    TriggerSources sources;
    sources.powerPollInterval = TriggerSources::fallbackPowerPoll(configPollSeconds);
    sources.pollExecutor = polls.get_executor();
    TriggerHub triggers(executor, engine->clock(), std::move(sources));
    ConfigWatcher watcher(executor, engine->clock(), paths, engine->platform().consoleUser, polls.get_executor());

    // 6. Each event starts a task of its own on the engine thread.
    triggers.onNetworkChange = [engine] {
        auto task = [](std::shared_ptr<Engine> engine) -> asio::awaitable<void> {
            co_await engine->fire(TriggerKind::networkChange);
            co_await engine->evaluateNetwork(false);
        };
        engine->spawn("Network change", task(engine));
    };
    triggers.onPowerChange = [engine] { engine->spawn("Power change", engine->fire(TriggerKind::powerSourceChange)); };
    triggers.onTick = [engine] { engine->spawn("Tick", engine->tick()); };
    watcher.onChange = [engine] { engine->spawn("Reload", engine->reloadConfig("profile change")); };

    // 7. SIGTERM: log who sent it, write what the kept runs still need (5 s
    // at most), flush, leave. SIGINT is said the same way and then ends the
    // daemon as it always did, by the signal. Children keep default
    // dispositions and an empty mask.
    StopSignals stops(executor);
    stops.wait([&](const StopSignal& signal) {
        log.log(LogLevel::notice, LogCategory::daemon, signal.sender());
        log.log(LogLevel::notice, LogCategory::daemon, signal.name() + " received; exiting");
        engine->finishWrites(5);
        fileSink->flush();
        std::fflush(stderr);
        if (signal.number == SIGINT) {
            std::signal(SIGINT, SIG_DFL);
            sigset_t interrupt;
            sigemptyset(&interrupt);
            sigaddset(&interrupt, SIGINT);
            ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
            std::raise(SIGINT);
        }
        // Nothing is torn down: pool threads and pending work end with us.
        std::_Exit(0);
    });

    // SIGUSR1: what the daemon's local clients hold, and held at most, and
    // the heap against it, to the log.
    asio::signal_set accounting(context, SIGUSR1);
    std::function<void(const asio::error_code&, int)> account = [&](const asio::error_code& error, int) {
        if (error)
            return;
        log.log(LogLevel::notice, LogCategory::xpc, server->peers().accountingLine());
        accounting.async_wait(account);
    };
    accounting.async_wait(account);

    // 8. Prepare the engine, then accept and say so; only then fire the
    // start-up triggers (their conditions and scripts may take minutes),
    // and once they are done tick and poll, as ever in that order.
    auto startUp = [](std::shared_ptr<Engine> engine, XPCServer& server, TriggerHub& triggers,
                      ConfigWatcher& watcher, std::string serviceName) -> asio::awaitable<void> {
        co_await engine->prepare();
        server.start();
        engine->log().log(LogLevel::info, LogCategory::xpc, "Listening on " + serviceName);
        ServiceManager::ready();
        co_await engine->startTriggers();
        // Started together, the two polls stay due at the same moments.
        triggers.start(30);
        watcher.start(configPollSeconds);
    };
    spawnLogged(executor, "Start-up", startUp(engine, *server, triggers, watcher, serviceName));

    // 9. Run until SIGTERM.
    context.run();
    polls.stop();
    pollThread.join();
    return 0;
}
