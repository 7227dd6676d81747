// A ping over the framed connection against a bare echo over the same kind
// of socket, and many requests in flight on one connection. Besides the wall
// time per round trip, "cpu" is the processor time of the whole process (both
// ends, every thread) per round trip, which a busy machine disturbs less.

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/Listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace tallowick;

const std::string ping = R"({"ping":{}})";

// The server side of both benchmarks runs on its own thread.
class ServerThread {
public:
    ServerThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~ServerThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Processor time of the whole process, in seconds.
double processSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reports the process's processor time per iteration from its construction
// to its end as the counter "cpu".
class ProcessTime {
public:
    explicit ProcessTime(benchmark::State& state) : state_(state), start_(processSeconds()) {}
    ~ProcessTime() {
        state_.counters["cpu"] = benchmark::Counter((processSeconds() - start_) * 1e9,
                                                    benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    double start_;
};

std::filesystem::path socketPath() {
    return std::filesystem::temp_directory_path() / ("tallowick-bench-" + std::to_string(::getpid()) + ".sock");
}

void BareEcho(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    const std::size_t frame = 4 + 9 + ping.size();
    std::thread echo([fd = pair[1], frame] {
        std::string buffer(frame, '\0');
        for (;;) {
            std::size_t got = 0;
            while (got < frame) {
                ssize_t n = ::read(fd, buffer.data() + got, frame - got);
                if (n <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            if (::send(fd, buffer.data(), frame, MSG_NOSIGNAL) != static_cast<ssize_t>(frame)) {
                return;
            }
        }
    });
    std::string request(frame, 'x');
    std::string reply(frame, '\0');
    ProcessTime time(state);
    for (auto _ : state) {
        ::send(pair[0], request.data(), frame, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < frame) {
            got += static_cast<std::size_t>(::read(pair[0], reply.data() + got, frame - got));
        }
    }
    ::close(pair[0]);
    echo.join();
    ::close(pair[1]);
}
BENCHMARK(BareEcho);

const std::string pong = R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})";

// Each connection held to what its peer reads, and each frame admitted by
// its owner, as the daemon holds every connection: those checks are part of
// a round trip.
void servePongs(Listener& listener) {
    listener.start([](std::shared_ptr<Connection> c) {
        c->limitRequests({.requestsInFlight = 16, .unsentBytes = 64 * 1024});
        c->setSendDeadline(SystemClock::shared(), 30);
        ConnectionHandlers handlers;
        handlers.onRequest = [](std::string, Reply reply) { reply.send(pong); };
        // Each request carries something until its reply is written, as the
        // daemon's charges do.
        handlers.admitFrame = [](const IncomingFrame&) { return FrameVerdict::take(std::make_shared<int>(0)); };
        c->start(std::move(handlers));
    });
}

// The transport alone. The client sends from a coroutine on its own loop,
// which runs on the benchmark thread, as the tool's does.
void PingRoundTrip(benchmark::State& state) {
    ServerThread server;
    const auto path = socketPath();
    Listener listener(server.executor(), path);
    servePongs(listener);
    asio::io_context client;
    auto connection = Connection::connect(client.get_executor(), path.string());
    connection->start({});
    asio::co_spawn(
        client,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                auto exchange = connection->send(ping, asio::use_awaitable);
                SendResult result = co_await std::move(exchange);
                if (!result.reply) {
                    state.SkipWithError(result.error.c_str());
                    break;
                }
            }
            connection->close();
        },
        asio::detached);
    ProcessTime time(state);
    client.run();
}
BENCHMARK(PingRoundTrip);

// The same with a completion callback from outside the loop: every send
// and every reply is a hop onto the loop.
void PingRoundTripFromOutside(benchmark::State& state) {
    ServerThread server;
    const auto path = socketPath();
    Listener listener(server.executor(), path);
    servePongs(listener);
    asio::io_context client;
    auto connection = Connection::connect(client.get_executor(), path.string());
    connection->start({});
    ProcessTime time(state);
    for (auto _ : state) {
        bool done = false;
        connection->send(ping, [&done](SendResult) { done = true; });
        while (!done) {
            client.run_one();
        }
    }
    connection->close();
    client.run();
}
BENCHMARK(PingRoundTripFromOutside);

// What the tool's version command costs: the message written, sent, the
// reply read, through the daemon client.
void DaemonClientPing(benchmark::State& state) {
    ServerThread server;
    const auto path = socketPath();
    Listener listener(server.executor(), path);
    servePongs(listener);
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            DaemonClient client(loop.get_executor(), path.string(), std::nullopt);
            for (auto _ : state) {
                auto exchange = client.send(DaemonRequest::Ping{});
                DaemonResponse response = co_await std::move(exchange);
                benchmark::DoNotOptimize(response);
            }
        },
        asio::detached);
    ProcessTime time(state);
    loop.run();
}
BENCHMARK(DaemonClientPing);

void TenThousandInFlight(benchmark::State& state) {
    ServerThread server;
    const auto path = socketPath();
    Listener listener(server.executor(), path);
    listener.start([](std::shared_ptr<Connection> c) {
        c->start({.onRequest = [](std::string payload, Reply reply) { reply.send(std::move(payload)); }});
    });
    asio::io_context client;
    auto connection = Connection::connect(client.get_executor(), path.string());
    connection->start({});
    for (auto _ : state) {
        int remaining = 10000;
        int failed = 0;
        for (int i = 0; i < 10000; ++i) {
            connection->send(ping, [&remaining, &failed](SendResult r) {
                failed += !r.reply;
                --remaining;
            });
        }
        while (remaining > 0) {
            client.run_one();
        }
        if (failed != 0) {
            state.SkipWithError("requests failed");
        }
    }
    connection->close();
    client.run();
}
BENCHMARK(TenThousandInFlight)->Unit(benchmark::kMillisecond);

} // namespace
