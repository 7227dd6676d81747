// The real daemon while local users try to take it from everybody else:
// the full-size matrix of hostile peers (the end-to-end tests in
// tests/tallowickd/UnfairClientsEndToEndTest.cpp run short versions of the
// same cases on every build).
//
// Each case gets a daemon of its own (development mode, a private mount
// namespace, root required), 2,000 workflows triggered by hand unless the
// case says otherwise (their status list is large: 434 KB). Once past its
// first tick, and once root has read one status list (so what making one
// costs is resident at rest), the daemon's resident memory at rest is
// read; then, while the case runs:
//   - its resident memory is sampled every 20 ms, and its high-water mark
//     (VmHWM, reset at the start) read at the end: the peak is the larger;
//     a daemon past 6 GiB is killed there (`capped`);
//   - root makes one whole exchange after another on new connections
//     (connect, ping, pong: what `tallowick version` does), 50 ms apart,
//     and alice (uid 1001, the console user, who has a logind session)
//     likewise 200 ms apart; an exchange without its pong within 2 s
//     counts as unanswered (and as 2 s);
// and once the attack's clients have done their part, alice says an
// agent's hello and bob (uid 1002, no session) pings, once each.
// The case ends once the daemon has been quiet (under 0.25 s of processor
// time in 2 s, the pings' own included) and at least 10 s have passed, or after 120 s. Then, when
// the daemon keeps the accounting (SIGUSR1; an older daemon would die of
// it, so its program is searched for the line first), the most it ever
// charged to users, against its bound.
//
// Clients of other users are real: processes (or one thread of this
// program) whose effective uid is the user's when they connect.
//
// TALLOWICK_BENCH_DAEMON runs another build's daemon (a comparison).
//
//   bench_daemon_hostile_user --benchmark_out=hostile.json --benchmark_out_format=json

#include "Support/DaemonHarness.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace tallowick;
using tallowick::test::DaemonHarness;

using Clock = std::chrono::steady_clock;

constexpr auto answerLimit = 2s;
constexpr long killAboveKiB = 6L * 1024 * 1024;
constexpr auto caseCap = 120s;
constexpr auto caseLeast = 10s;

constexpr unsigned alice = 1001;  // in a session (the harness's console user)
constexpr unsigned bob = 1002;    // none
constexpr unsigned nobody = 65534;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// MARK: Exchanges

struct Exchange {
    enum class Outcome { answered, failed, timedOut };
    Outcome outcome = Outcome::timedOut;
    std::string reply;
    double milliseconds = 0;
    bool says(const std::string& kind) const
    {
        return outcome == Outcome::answered && reply.find("\"" + kind + "\"") != std::string::npos;
    }
};

// One request on a new connection, as a run of the tool makes it.
Exchange exchange(const std::string& socket, const std::string& payload, Clock::duration limit)
{
    asio::io_context context;
    Exchange result;
    const auto start = Clock::now();
    auto connection = Connection::connect(context.get_executor(), socket);
    connection->start({});
    bool over = false;
    connection->send(payload, [&](SendResult sent) {
        // Closing it after the time fails it: that is no answer.
        if (over)
            return;
        result.outcome = sent.reply ? Exchange::Outcome::answered : Exchange::Outcome::failed;
        result.reply = sent.reply.value_or(sent.error);
        result.milliseconds = millisecondsSince(start);
        context.stop();
    });
    context.run_for(limit);
    over = true;
    if (result.outcome == Exchange::Outcome::timedOut)
        result.milliseconds = std::chrono::duration<double, std::milli>(limit).count();
    connection->close();
    context.restart();
    context.poll();
    return result;
}

// Makes `uid` the effective uid of the calling thread alone (the raw call:
// the C library's would change every thread's), so that its connects are
// that user's.
bool actAsOnThisThread(unsigned uid)
{
    return uid == 0 || ::syscall(SYS_setresuid, -1, uid, -1) == 0;
}

Exchange exchangeAs(unsigned uid, const std::string& socket, const std::string& payload, Clock::duration limit)
{
    Exchange result;
    std::thread([&] {
        if (actAsOnThisThread(uid))
            result = exchange(socket, payload, limit);
    }).join();
    return result;
}

const std::string pingRequest = R"({"ping":{}})";
const std::string statusRequest = R"({"status":{}})";

std::string helloRequest()
{
    AgentHello hello;
    hello.session = SessionKind::aqua;
    return XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{hello}));
}

std::string framed(int count, const std::string& payload)
{
    std::string frames;
    for (int id = 1; id <= count; ++id)
        appendFrame(frames, FrameKind::request, static_cast<std::uint64_t>(id), payload);
    return frames;
}

// The start of a request frame announcing the most a frame may carry, and
// `bytes` of its payload.
std::string unfinishedFrame(std::size_t bytes)
{
    std::string start;
    appendFrameHeader(start, FrameKind::request, 1, maxFramePayload);
    start.append(bytes, 'x');
    return start;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Pings from a thread of its own as `uid`, one exchange after another.
class Pinger {
public:
    Pinger(std::string socket, unsigned uid, Clock::duration pause)
        : thread_([this, socket = std::move(socket), uid, pause] {
              if (!actAsOnThisThread(uid))
                  return;
              const auto start = Clock::now();
              while (running_) {
                  const double at = millisecondsSince(start) / 1000;
                  const Exchange ping = exchange(socket, pingRequest, answerLimit);
                  record(uid, at, ping);
                  std::this_thread::sleep_for(pause);
              }
          })
    {
    }

    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;
    ~Pinger() { stop(); }

    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    // Under `prefix`: pings answered, median and slowest (an unanswered one
    // counts as the limit), over 250 ms, unanswered in time, refused or
    // failed.
    void report(std::map<std::string, double>& counters, const std::string& prefix) const
    {
        const std::lock_guard lock(mutex_);
        const double limit = std::chrono::duration<double, std::milli>(answerLimit).count();
        counters[prefix + "_pings"] = static_cast<double>(times_.size());
        counters[prefix + "_median_ms"] = median(times_);
        const double slowest = times_.empty() ? 0 : *std::max_element(times_.begin(), times_.end());
        counters[prefix + "_max_ms"] = unanswered_ > 0 ? limit : slowest;
        counters[prefix + "_over_250ms"] = static_cast<double>(
            std::count_if(times_.begin(), times_.end(), [](double ms) { return ms >= 250; }) + unanswered_);
        counters[prefix + "_unanswered"] = unanswered_;
        counters[prefix + "_refused"] = refused_;
        for (const std::string& note : notes_)
            std::fprintf(stderr, "  slow or unanswered: %s\n", note.c_str());
    }

private:
    void record(unsigned uid, double at, const Exchange& ping)
    {
        const std::lock_guard lock(mutex_);
        if (ping.says("pong"))
            times_.push_back(ping.milliseconds);
        else if (ping.outcome == Exchange::Outcome::timedOut)
            ++unanswered_;
        else
            ++refused_;
        // What went wrong, and when, for standard error.
        if ((!ping.says("pong") || ping.milliseconds >= 250) && notes_.size() < 20)
            notes_.push_back("uid " + std::to_string(uid) + " at " + std::to_string(at) + " s: " +
                             std::to_string(ping.milliseconds) + " ms, " + ping.reply.substr(0, 160));
    }

    mutable std::mutex mutex_;
    std::vector<double> times_;
    std::vector<std::string> notes_;
    int unanswered_ = 0;
    int refused_ = 0;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

// MARK: The daemon's memory

long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Samples the daemon's resident memory; kills it past the cap.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid) : pid_(pid)
    {
        // 5: the high-water mark starts again from what is resident now.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
        thread_ = std::thread([this] {
            while (running_) {
                const long now = statusKiB(pid_, "VmRSS");
                peak_ = std::max(peak_.load(), now);
                if (now > killAboveKiB && !capped_) {
                    capped_ = true;
                    ::kill(pid_, SIGKILL);
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;
    ~MemoryWatch() { stop(); }

    void stop()
    {
        if (!thread_.joinable())
            return;
        peak_ = std::max(peak_.load(), statusKiB(pid_, "VmHWM"));
        running_ = false;
        thread_.join();
    }
    long peakKiB() const { return peak_; }
    bool capped() const { return capped_; }

private:
    pid_t pid_;
    std::atomic<long> peak_ = 0;
    std::atomic<bool> capped_ = false;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

// Whether the daemon logs its accounting on SIGUSR1: an older one has no
// handler and would end.
bool keepsAccounting()
{
    std::ifstream program(DaemonHarness::daemonPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    return bytes.find("Accounting of local clients:") != std::string::npos;
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Root may raise its hard limit too; the daemon's unit sets 65,536.
    limit.rlim_cur = limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// MARK: Cases

struct Run {
    DaemonHarness& daemon;
    std::string socket;
    std::map<std::string, double>& counters;
    // The attack's clients, held until the case ends.
    std::vector<std::shared_ptr<void>> clients;

    template <typename Client, typename... Arguments>
    Client& hold(Arguments&&... arguments)
    {
        auto client = std::make_shared<Client>(std::forward<Arguments>(arguments)...);
        clients.push_back(client);
        return *client;
    }
};

// Waits for `done`, at most `limit`; false when it never came.
bool waitFor(const std::function<bool()>& done, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct Attack {
    std::string name;
    std::function<void(Run&)> run;
    int workflows = 2000;
    // One more workflow, triggered at login, and debug lines (which say
    // when a trigger fires).
    bool loginWorkflow = false;
};

std::string configuration(const Attack& attack)
{
    std::string json = test::manualWorkflowsDocument(attack.workflows);
    if (attack.loginWorkflow) {
        json.insert(json.rfind(']'), R"(,{"ID":"atLogin","DialogID":"d","Triggers":["login"]})");
        json.insert(1, R"("Settings":{"LogLevel":"debug"},)");
    }
    return toPlist(parseJSON(json), PlistFormat::xml);
}

// Clients that send `count` copies of `request` on each of `connections`
// connections of `uid`, then do as `afterwards` says; until all have.
void requesting(Run& run, unsigned uid, int connections, int count, const std::string& request,
                test::Afterwards afterwards)
{
    auto& clients = run.hold<test::RequestingClients>(run.daemon.socketPath(), uid, connections,
                                                      framed(count, request), afterwards);
    run.counters["clients_done"] = waitFor([&] { return clients.done(); }, 60s);
}

void holding(Run& run, unsigned firstUID, int users, int connections, const std::string& greeting = {},
             const std::string& rest = {}, const std::string& prefix = "crowd")
{
    auto& crowd = run.hold<test::UsersHolding>(run.daemon.socketPath(), firstUID, users, connections,
                                               greeting.empty() ? greeting : encodeFrame(FrameKind::request, 1, greeting),
                                               rest);
    const auto start = Clock::now();
    run.counters[prefix + "_settled"] = waitFor([&] { return crowd.settled(); }, 110s);
    run.counters[prefix + "_settle_s"] = millisecondsSince(start) / 1000;
    // What the daemon does with the last of them.
    std::this_thread::sleep_for(2s);
    const test::UsersHolding::Counts counts = crowd.counts();
    run.counters[prefix + "_opened"] = counts.opened;
    run.counters[prefix + "_unconnected"] = counts.unconnected;
    run.counters[prefix + "_dropped"] = counts.dropped;
    if (!greeting.empty()) {
        run.counters[prefix + "_acknowledged"] = counts.acknowledged;
        run.counters[prefix + "_refused"] = counts.refused;
        run.counters[prefix + "_unanswered"] = counts.unanswered;
    }
}

void helloFlood(Run& run, unsigned uid)
{
    const std::size_t linesBefore = run.daemon.logLines().size();
    auto& flood = run.hold<test::RepeatingClients>(run.daemon.socketPath(), uid, 8,
                                                   encodeFrame(FrameKind::request, 1, helloRequest()), 10);
    waitFor([&] { return flood.done(); }, 60s);
    const test::HelloingUsers::Answers answers = flood.answers();
    run.counters["hellos_acknowledged"] = answers.acknowledged;
    run.counters["hellos_refused"] = answers.refused;
    run.counters["flood_log_lines"] = static_cast<double>(run.daemon.logLines().size() - linesBefore);
    run.counters["agent_connected_lines"] = static_cast<double>(run.daemon.countLog("Agent connected"));
}

void statusLists(Run& run)
{
    for (const auto& [who, uid] : {std::pair<std::string, unsigned>{"root", 0}, {"nobody", nobody}}) {
        const Exchange list = exchangeAs(uid, run.socket, statusRequest, 120s);
        run.counters["list_" + who + "_ms"] = list.milliseconds;
        run.counters["list_" + who + "_MB"] = static_cast<double>(list.reply.size()) / 1e6;
        run.counters["list_" + who + "_answered"] = list.says("status") ? 1 : 0;
    }
}

const std::vector<Attack>& attacks()
{
    using test::Afterwards;
    static const std::vector<Attack> all = {
        // One connection sends 4,000 `status` requests (104 KB) and hangs up.
        {"HangUp/closes", [](Run& run) { requesting(run, nobody, 1, 4000, statusRequest, Afterwards::hangsUp); }},
        {"HangUp/shutsItsReadSide",
         [](Run& run) { requesting(run, nobody, 1, 4000, statusRequest, Afterwards::shutsItsReadSide); }},
        {"HangUp/eightConnections100Workflows",
         [](Run& run) { requesting(run, nobody, 8, 4000, statusRequest, Afterwards::hangsUp); }, 100},
        // 64 connections of one uid, each with 16 `status` requests, held.
        {"OneUserEveryConnectionFull",
         [](Run& run) { requesting(run, nobody, 64, 16, statusRequest, Afterwards::holds); }},
        // 4 uids × 64 connections × 200 `status` requests, held.
        {"FourUsersAtOnce",
         [](Run& run) {
             for (unsigned uid = 200000; uid < 200004; ++uid)
                 run.hold<test::RequestingClients>(run.daemon.socketPath(), uid, 64, framed(200, statusRequest));
             run.counters["clients_done"] = waitFor(
                 [&] {
                     return std::all_of(run.clients.begin(), run.clients.end(), [](const std::shared_ptr<void>& c) {
                         return static_cast<test::RequestingClients*>(c.get())->done();
                     });
                 },
                 60s);
         }},
        // 4,096 uids without a session each say an agent's hello on 4
        // connections, and hold them.
        {"SessionlessHellos", [](Run& run) { holding(run, 200000, 4096, 4, helloRequest()); }},
        // 16 uids × 4 connections, each sending 15 MiB of a 16 MiB frame.
        {"UnfinishedFrames/noHello",
         [](Run& run) { holding(run, 200000, 16, 4, {}, unfinishedFrame(15 * 1024 * 1024)); }},
        {"UnfinishedFrames/afterHello",
         [](Run& run) { holding(run, 200000, 16, 4, helloRequest(), unfinishedFrame(15 * 1024 * 1024)); }},
        // 8,190 uids hold 2 connections each, alice 4; then 3 fresh uids
        // connect twice each.
        {"ReservedPlacesAtTheCeiling",
         [](Run& run) {
             holding(run, 200000, 8190, 2);
             auto& hers = run.hold<test::IdleConnections>(run.daemon.socketPath(), alice, 4);
             std::this_thread::sleep_for(2s);
             holding(run, 300000, 3, 2, {}, {}, "fresh");
             std::this_thread::sleep_for(2s);
             run.counters["alice_connections_closed"] = static_cast<double>(hers.dropped());
         }},
        // Hellos on 8 connections, one after another for 10 s.
        {"HelloFlood/inASession", [](Run& run) { helloFlood(run, alice); }, 2000, true},
        {"HelloFlood/noSession", [](Run& run) { helloFlood(run, nobody); }, 2000, true},
        // 200 processes of one uid without a session say hello, one after
        // another: each a new pid.
        {"HellosFromNewProcesses",
         [](Run& run) {
             const std::string hello = encodeFrame(FrameKind::request, 1, helloRequest());
             int acknowledged = 0;
             for (int i = 0; i < 200; ++i) {
                 test::HelloingUsers one(run.daemon.socketPath(), nobody, 1, 1, hello);
                 waitFor([&] { return one.answers().total() == 1; }, 10s);
                 acknowledged += one.answers().acknowledged;
             }
             run.counters["hellos_acknowledged"] = acknowledged;
             std::this_thread::sleep_for(2s);
             run.counters["login_triggers"] = static_cast<double>(run.daemon.countLog("Trigger login"));
         },
         2000, true},
        // The status list of 70,000 workflows, asked by root, then by a user.
        {"LargeStatusList", statusLists, 70000},
        // Further cases (the earlier benchmarks of this program).
        // One connection sends 800 `status` requests and reads nothing.
        {"ReadsNothing/800Status",
         [](Run& run) { requesting(run, nobody, 1, 800, statusRequest, Afterwards::holds); }},
        // ... or 1,000,000 pings (24 MB; what its socket takes).
        {"ReadsNothing/1000000Pings",
         [](Run& run) { requesting(run, nobody, 1, 1000000, pingRequest, Afterwards::holds); }},
        // One uid: 20 connections that send 15 MiB of a 16 MiB frame, then
        // 1,100 that send nothing.
        {"OneUserHoardsConnections",
         [](Run& run) {
             holding(run, nobody, 1, 20, {}, unfinishedFrame(15 * 1024 * 1024), "stalled");
             holding(run, nobody, 1, 1100);
         }},
        // 70 uids × 64 connections that send nothing: more than all users
        // without a session may hold.
        {"SharedPlacesTaken", [](Run& run) { holding(run, 200000, 70, 64); }},
    };
    return all;
}

void hostile(benchmark::State& state, const Attack& attack)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    raiseDescriptorLimit();
    const bool accounting = keepsAccounting();
    std::map<std::string, double> counters;
    for (auto _ : state) {
        DaemonHarness daemon;
        daemon.writePreferences("com.copperfen.Tallowick.plist", configuration(attack));
        daemon.start(300s);
        daemon.waitForLog("Configuration loaded", 300s);
        // Past the first tick; one status list read, then the connections'
        // memory given back (2 s after the last ends).
        std::this_thread::sleep_for(6s);
        const std::string socket = daemon.socketPath().string();
        const Exchange list = exchange(socket, statusRequest, 120s);
        counters["rest_list_ms"] = list.milliseconds;
        std::this_thread::sleep_for(3s);
        const long restKiB = daemon.residentKiB();
        const std::size_t restLines = daemon.logLines().size();

        Run run{daemon, socket, counters, {}};
        MemoryWatch memory(daemon.pid());
        Pinger root(socket, 0, 50ms);
        Pinger hers(socket, alice, 200ms);
        const auto start = Clock::now();
        attack.run(run);
        counters["attack_s"] = millisecondsSince(start) / 1000;

        // Once the attack has done its part: alice's agent, bob's ping.
        const Exchange hello = exchangeAs(alice, socket, helloRequest(), 10s);
        counters["alice_hello_ms"] = hello.says("helloAck") ? hello.milliseconds : -1;
        const Exchange his = exchangeAs(bob, socket, pingRequest, answerLimit);
        counters["bob_ping_ms"] = his.says("pong") ? his.milliseconds : -1;
        std::fprintf(stderr, "%s: alice's hello %.1f ms: %s\n  bob's ping %.1f ms: %s\n", attack.name.c_str(),
                     hello.milliseconds, hello.reply.substr(0, 160).c_str(), his.milliseconds,
                     his.reply.substr(0, 160).c_str());

        // Until the daemon is quiet.
        double cpu = daemon.cpuSeconds();
        while (Clock::now() - start < caseCap && daemon.running()) {
            std::this_thread::sleep_for(2s);
            const double now = daemon.cpuSeconds();
            // The pings themselves cost it about 0.1 s in 2 s.
            const bool quiet = now - cpu < 0.25;
            cpu = now;
            if (quiet && Clock::now() - start >= caseLeast)
                break;
        }
        counters["case_s"] = millisecondsSince(start) / 1000;
        root.stop();
        hers.stop();
        memory.stop();
        counters["rest_MB"] = static_cast<double>(restKiB) / 1024;
        counters["peak_MB"] = static_cast<double>(memory.peakKiB()) / 1024;
        counters["above_rest_MB"] = static_cast<double>(memory.peakKiB() - restKiB) / 1024;
        counters["capped"] = memory.capped() ? 1 : 0;
        counters["daemon_running"] = daemon.running() ? 1 : 0;
        root.report(counters, "root");
        hers.report(counters, "alice");
        counters["log_lines"] = static_cast<double>(daemon.logLines().size() - restLines);
        if (accounting && daemon.running()) {
            const std::optional<test::Accounting> held = test::Accounting::parse(daemon.accountingLine());
            if (held) {
                counters["charged_peak_MB"] = static_cast<double>(held->peak) / (1024 * 1024);
                counters["charged_bound_MB"] = static_cast<double>(held->limit) / (1024 * 1024);
                counters["requests_dispatched"] = static_cast<double>(held->dispatched);
                counters["requests_dropped"] = static_cast<double>(held->dropped);
                counters["status_lists_built"] = static_cast<double>(held->statusLists);
            }
        }
        run.clients.clear();
        daemon.stop(SIGKILL);
    }
    for (const auto& [name, value] : counters)
        state.counters[name] = value;
}

const bool registered = [] {
    for (const Attack& attack : attacks())
        benchmark::RegisterBenchmark(attack.name.c_str(), [&attack](benchmark::State& state) { hostile(state, attack); })
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
