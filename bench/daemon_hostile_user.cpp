// The real daemon while local users try to take it from everybody else:
// the full-size matrix of hostile peers (the end-to-end tests in
// tests/tallowickd/UnfairClientsEndToEndTest.cpp run short versions of the
// same cases on every build, and tests/tallowickd/AdversaryEndToEndTest.cpp
// the adversary).
//
// Each case gets a daemon of its own (development mode, a private mount
// namespace, root required), 2,000 workflows triggered by hand unless the
// case says otherwise (their status list is large: 434 KB). Logged in:
// alice (1001) at the console, carol (1003) and dave (1004) in remote
// sessions; bob (1002) and made-up uids have no session. Once past its
// first tick, and once root has read one status list (so what making one
// costs is resident at rest), the daemon's resident memory at rest is
// read; then, while the case runs:
//   - its resident memory is sampled every 20 ms, and its high-water mark
//     (VmHWM, reset at the start) read at the end: the peak is the larger;
//     a daemon past 6 GiB is killed there (`capped`);
//   - where the daemon keeps an accounting (SIGUSR1; an older daemon would
//     die of it, so its program is searched for the line first), it is
//     sampled every 250 ms: the most heap above rest that no charge covered
//     (from a daemon that reports it), and every bound a sample passed;
//   - root makes one whole exchange after another on new connections
//     (connect, ping, pong: what `tallowick version` does), 50 ms apart,
//     and alice and dave likewise 200 ms apart; an exchange without its
//     pong within 2 s counts as unanswered (and as 2 s);
// and once the attack's clients have done their part, alice says an
// agent's hello and bob pings, once each.
// The case ends once the daemon has been quiet (under 0.25 s of processor
// time in 2 s, the pings' own included) and at least 10 s have passed, or
// after 120 s. Then the daemon's accounting: the most it ever charged to
// users, against its bound; and how long its threads ran in the case and
// how long they were ready but waited for a processor (on a loaded
// machine, what slows every ping at once).
//
// Each case prints a row of a table as it ends: peak RSS above rest, the
// most heap charged to nobody, root's slowest ping, and how long another
// user in a session (alice or dave, less the attacker) waited at most.
//
// Clients of other users are real: processes (or threads of this program)
// whose effective uid is the user's when they connect.
//
// TALLOWICK_BENCH_DAEMON runs another build's daemon (a comparison).
//
//   bench_daemon_hostile_user --benchmark_out=hostile.json --benchmark_out_format=json
//   bench_daemon_hostile_user --benchmark_filter='Measured|Adversary'

#include "Support/AccountingWatch.hpp"
#include "Support/Adversary.hpp"
#include "Support/AnsweringAgent.hpp"
#include "Support/DaemonHarness.hpp"
#include "Support/HostileCase.hpp"
#include "Support/RawConnection.hpp"
#include "Support/TimedExchanges.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Field.hpp"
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
#include <optional>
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

constexpr unsigned alice = test::consoleUID;      // at the console
constexpr unsigned carol = test::remoteUID;       // in a remote session
constexpr unsigned dave = test::otherRemoteUID;   // in a remote session, behaves
constexpr unsigned bob = test::sessionlessUID;    // none
constexpr unsigned nobody = 65534;
constexpr std::size_t mebibyte = 1024 * 1024;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// MARK: Requests

using test::decodedReply;
using test::Exchange;
using test::exchange;
using test::exchangeAs;
using test::Pinger;
using test::unfinishedFrame;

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

// Under `prefix`: exchanges answered, median and slowest (an unanswered one
// counts as the limit), over 250 ms, unanswered in time, refused or failed;
// what went wrong to standard error.
void report(const Pinger& pinger, std::map<std::string, double>& counters, const std::string& prefix)
{
    const Pinger::Figures figures = pinger.figures();
    counters[prefix + "_pings"] = figures.answered;
    counters[prefix + "_median_ms"] = figures.medianMilliseconds;
    counters[prefix + "_max_ms"] = figures.slowestMilliseconds;
    counters[prefix + "_over_250ms"] = figures.over250Milliseconds;
    counters[prefix + "_unanswered"] = figures.unanswered;
    counters[prefix + "_refused"] = figures.refused;
    for (const std::string& note : figures.notes)
        std::fprintf(stderr, "  slow or unanswered: %s\n", note.c_str());
}

// MARK: The daemon's memory

// Samples the daemon's resident memory; kills it past the cap.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid) : pid_(pid)
    {
        // 5: the high-water mark starts again from what is resident now.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
        thread_ = std::thread([this] {
            while (running_) {
                const long now = test::statusKiB(pid_, "VmRSS");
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
        peak_ = std::max(peak_.load(), test::statusKiB(pid_, "VmHWM"));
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

// The seconds all the daemon's threads ran so far, and the seconds they were
// ready to run but waited for a processor (behind the machine's other work
// or each other), from /proc/<pid>/task/*/schedstat.
struct Scheduling {
    double ran = 0;
    double waited = 0;
};
Scheduling scheduling(pid_t pid)
{
    Scheduling total;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "schedstat");
        double ran = 0, waited = 0;
        if (stat >> ran >> waited) {
            total.ran += ran / 1e9;
            total.waited += waited / 1e9;
        }
    }
    return total;
}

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
    // The user in a session who attacks, if one does: the other users in a
    // session are those whose waits count.
    std::optional<unsigned> attacker = std::nullopt;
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

// MARK: Ordinary use at the edges

// A form of `textFields` short text fields and, when `textArea`, one text
// area, each reported.
std::string formPayload(std::size_t textFields, bool textArea, bool wait)
{
    Dialog dialog("form", LocalizedText("Tell us"));
    for (std::size_t i = 0; i < textFields; ++i)
        dialog.fields.emplace_back("f" + std::to_string(i), FieldType::text, LocalizedText("Field"), std::nullopt,
                                   std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
                                   std::vector<FieldOption>{}, std::nullopt, true);
    if (textArea)
        dialog.fields.emplace_back("notes", FieldType::textarea, LocalizedText("Notes"), std::nullopt, std::nullopt,
                                   std::nullopt, false, std::nullopt, std::nullopt, std::vector<FieldOption>{},
                                   std::nullopt, true);
    return XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, wait, {}}}));
}

// What a person types: a text area gets `textAreaBytes` of typed lines;
// another field a short text naming its run.
std::string typedValue(const Field& field, const std::string& runID, std::size_t textAreaBytes)
{
    return field.type == FieldType::textarea ? test::typedText(textAreaBytes) : "answer to " + runID;
}

// alice's person, at the console: answers every field of every dialog with
// the OK button.
std::unique_ptr<test::AnsweringAgent> alicesPerson(Run& run, std::size_t textAreaBytes = 0)
{
    auto agent = std::make_unique<test::AnsweringAgent>(
        run.daemon.socketPath(), alice,
        test::AnsweringAgent::fillingEveryField([textAreaBytes](const PresentRequest& present, const Field& field) {
            return typedValue(field, present.run.id, textAreaBytes);
        }));
    run.counters["agent_acknowledged"] = agent->waitUntilAcknowledged(60s);
    if (!agent->trouble().empty())
        std::fprintf(stderr, "  alice's agent: %s\n", agent->trouble().c_str());
    return agent;
}

// A `show --no-wait` of `uid`'s: its run's id, or none with the reply to
// standard error.
std::optional<std::string> queued(Run& run, unsigned uid, const std::string& payload)
{
    const Exchange shown = exchangeAs(uid, run.socket, payload, 120s);
    const std::optional<DaemonResponse> reply = decodedReply(shown);
    if (const auto* queuedRun = reply ? reply->as<DaemonResponse::Queued>() : nullptr)
        return queuedRun->runID;
    std::fprintf(stderr, "  not queued for uid %u: %s\n", uid, shown.reply.substr(0, 300).c_str());
    return std::nullopt;
}

// `tallowick result <id>` of `uid`'s: the result, or none with the reply in
// `why`.
std::optional<RunResult> resultOf(Run& run, unsigned uid, const std::string& runID, std::string* why = nullptr)
{
    const Exchange read = exchangeAs(uid, run.socket, XPCCodec::encode(DaemonRequest(DaemonRequest::Result{runID})), 60s);
    const std::optional<DaemonResponse> reply = decodedReply(read);
    if (const auto* result = reply ? reply->as<DaemonResponse::Result>() : nullptr)
        return result->result;
    if (why)
        *why = read.reply.substr(0, 300);
    return std::nullopt;
}

// Root queues 21 one-off dialogs of 15.9 MB while no agent is there; a
// user without a session asks for the status list meanwhile; then alice's
// agent registers and every dialog is shown, answered and read back.
void rootsLargeDialogsWaitForAnAgent(Run& run)
{
    const std::string payload = test::showPayload(15'900'000, false);
    std::vector<std::string> runIDs;
    for (int i = 0; i < 21; ++i)
        if (std::optional<std::string> runID = queued(run, 0, payload))
            runIDs.push_back(*runID);
    run.counters["queued"] = static_cast<double>(runIDs.size());
    const Exchange status = exchangeAs(bob, run.socket, statusRequest, 60s);
    run.counters["bob_status_ms"] = status.milliseconds;
    run.counters["bob_status_answered"] = status.says("status") ? 1 : status.reply.find("Busy: ") != std::string::npos ? 2 : 0;
    std::fprintf(stderr, "  bob's status, %.0f ms: %s\n", status.milliseconds, status.reply.substr(0, 160).c_str());

    const auto start = Clock::now();
    std::unique_ptr<test::AnsweringAgent> person = alicesPerson(run);
    if (!run.counters["agent_acknowledged"])
        return;
    waitFor([&] { return person->presented() >= static_cast<int>(runIDs.size()); }, 600s);
    run.counters["presented"] = person->presented();
    run.counters["all_shown_s"] = millisecondsSince(start) / 1000;
    int read = 0;
    for (const std::string& runID : runIDs) {
        std::string why;
        std::optional<RunResult> result;
        waitFor([&] { return (result = resultOf(run, 0, runID, &why)).has_value(); }, 60s);
        read += result && result->button == "ok";
        if (!result)
            std::fprintf(stderr, "  root's result of %s: %s\n", runID.c_str(), why.c_str());
    }
    run.counters["results_read"] = read;
}

// alice's person answers 200 of root's `--no-wait` dialogs on her screen
// while she shows 40 of her own; root reads back every one of its results,
// she her last 32, and her older ones say why they left.
void rootsResultsBesideHers(Run& run)
{
    std::unique_ptr<test::AnsweringAgent> person = alicesPerson(run);
    const std::string form = formPayload(1, false, false);
    std::vector<std::string> roots, hers;
    for (int i = 0; i < 200; ++i) {
        if (std::optional<std::string> runID = queued(run, 0, form))
            roots.push_back(*runID);
        if (i % 5 == 0) {
            // Hers wait their turn behind root's: fewer than the 32 she may
            // have waiting.
            waitFor([&] { return person->presented() + 20 >= static_cast<int>(roots.size() + hers.size()); }, 120s);
            if (std::optional<std::string> runID = queued(run, alice, form))
                hers.push_back(*runID);
        }
    }
    const std::size_t all = roots.size() + hers.size();
    waitFor([&] { return person->presented() >= static_cast<int>(all); }, 300s);
    run.counters["presented"] = person->presented();
    waitFor([&] { return !roots.empty() && resultOf(run, 0, roots.back()).has_value(); }, 60s);
    waitFor([&] { return !hers.empty() && resultOf(run, alice, hers.back()).has_value(); }, 60s);
    int rootsRead = 0;
    for (const std::string& runID : roots) {
        std::string why;
        const std::optional<RunResult> result = resultOf(run, 0, runID, &why);
        const auto note = result ? result->fields.find("f0") : std::map<std::string, std::string>::const_iterator{};
        rootsRead += result && note != result->fields.end() && note->second == "answer to " + runID;
        if (!result)
            std::fprintf(stderr, "  root's result of %s: %s\n", runID.c_str(), why.c_str());
    }
    int hersRead = 0;
    int hersGoneSayingWhy = 0;
    for (const std::string& runID : hers) {
        std::string why;
        hersRead += resultOf(run, alice, runID, &why).has_value();
        hersGoneSayingWhy += why.find("is no longer kept: ") != std::string::npos;
    }
    run.counters["roots_queued"] = static_cast<double>(roots.size());
    run.counters["roots_read"] = rootsRead;
    run.counters["hers_queued"] = static_cast<double>(hers.size());
    run.counters["hers_read"] = hersRead;
    run.counters["hers_gone_saying_why"] = hersGoneSayingWhy;
    run.counters["unknown_run_lines"] = static_cast<double>(run.daemon.countLog("Unknown run"));
}

// alice shows, waiting, a form of 150 fields and then one text area of
// 1 MiB; her person answers each; the answers come back intact.
void largeAnswers(Run& run)
{
    struct Form {
        std::string name;
        std::size_t textFields;
        std::size_t textAreaBytes;
    };
    for (const Form& form : {Form{"fields150", 150, 0}, Form{"textarea1MiB", 0, mebibyte}}) {
        std::unique_ptr<test::AnsweringAgent> person = alicesPerson(run, form.textAreaBytes);
        const Exchange shown =
            exchangeAs(alice, run.socket, formPayload(form.textFields, form.textAreaBytes > 0, true), 120s);
        const std::optional<DaemonResponse> reply = decodedReply(shown);
        const auto* result = reply ? reply->as<DaemonResponse::Result>() : nullptr;
        bool intact = result && result->result.fields.size() == form.textFields + (form.textAreaBytes > 0 ? 1 : 0);
        if (result)
            for (const auto& [id, value] : result->result.fields)
                intact = intact && value == typedValue(Field(id, id == "notes" ? FieldType::textarea : FieldType::text,
                                                             LocalizedText("F")),
                                                       result->result.runID, form.textAreaBytes);
        run.counters[form.name + "_ms"] = shown.milliseconds;
        run.counters[form.name + "_intact"] = intact ? 1 : 0;
        if (!intact)
            std::fprintf(stderr, "  %s: %s\n", form.name.c_str(), shown.reply.substr(0, 300).c_str());
        const std::size_t disconnected = run.daemon.countLog("Agent disconnected");
        person->close();
        waitFor([&] { return run.daemon.countLog("Agent disconnected") > disconnected; }, 30s);
    }
    run.counters["invalid_agent_replies"] = static_cast<double>(run.daemon.countLog("invalid agent reply"));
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
        // At full size, what a user could make the
        // daemon hold that no charge covered.
        // carol (remote session): one complete 16 MiB request on each of 4
        // connections, held for 20 s, then closed.
        {"Measured/OneUserPinsTheSessionPool",
         [](Run& run) {
             const std::string frame = encodeFrame(FrameKind::request, 1, test::paddedStatus(maxFramePayload));
             auto& hers = run.hold<test::UsersHolding>(run.daemon.socketPath(), carol, 1, 4, std::string(), frame);
             run.counters["requests_sent"] =
                 waitFor([&] { return hers.counts().sentWhole + hers.counts().dropped == 4; }, 120s);
             std::this_thread::sleep_for(20s);
             const Exchange during = exchangeAs(alice, run.socket, helloRequest(), 10s);
             run.counters["alice_hello_during_ms"] = during.says("helloAck") ? during.milliseconds : -1;
             run.clients.clear();
         },
         2000, false, carol},
        // alice: a 127 KB one-off dialog repeating {{env.A}} 3,000 times,
        // with a variable of 100 kB.
        {"Measured/TemplateExpansion",
         [](Run& run) {
             // 3,000 times, in 127 KB of text.
             std::string message;
             for (int i = 0; i < 3000; ++i)
                 message += "{{env.A}} and a few more words around it. ";
             message.resize(127000, '.');
             const Exchange show = exchangeAs(
                 alice, run.socket,
                 test::showPayload(0, false, {{"TALLOWICK_VAR_A", std::string(100000, 'a')}}, message), 120s);
             run.counters["show_ms"] = show.milliseconds;
             run.counters["show_queued"] = show.says("queued") ? 1 : 0;
             std::fprintf(stderr, "  the show's reply: %s\n", show.reply.substr(0, 300).c_str());
         },
         100, false, alice},
        // alice: 30 one-off dialogs of 8 MiB, not waited for.
        {"Measured/ThirtyLargeShows",
         [](Run& run) {
             const std::string payload = test::showPayload(8 * mebibyte, false);
             int queued = 0;
             for (int i = 0; i < 30; ++i)
                 queued += exchangeAs(alice, run.socket, payload, 120s).says("queued");
             run.counters["shows_queued"] = queued;
         },
         100, false, alice},
        // alice: 30 waiting one-off dialogs of 6 MiB, each on its own
        // connection, held.
        {"Measured/ThirtyWaitingLargeShows",
         [](Run& run) {
             auto& connections = run.hold<std::vector<test::RawConnection>>(
                 test::openConnections(run.daemon.socketPath(), alice, 30));
             const std::vector<std::string> frames(
                 30, encodeFrame(FrameKind::request, 1, test::showPayload(6 * mebibyte, true)));
             run.counters["requests_sent"] = test::sendEach(connections, frames, 120s);
             // As many as her share holds are queued; the rest wait for it.
             run.counters["all_queued"] = waitFor(
                 [&] {
                     const auto counts = test::queueCounts(run.daemon, 10s);
                     if (counts)
                         run.counters["queued"] = counts->queued;
                     return counts && counts->queued == 30;
                 },
                 60s);
         },
         100, false, alice},
        // alice: 960 small waiting dialogs on 63 connections, then all
        // closed; what stays held 5 s later.
        {"Measured/SmallWaitingShowsThenHangingUp",
         [](Run& run) {
             std::vector<test::RawConnection> connections = test::openConnections(run.daemon.socketPath(), alice, 63);
             std::vector<std::string> frames(63);
             for (int i = 0; i < 960; ++i)
                 appendFrame(frames[static_cast<std::size_t>(i % 63)], FrameKind::request,
                             static_cast<std::uint64_t>(i / 63 + 1), test::showPayload(64, true));
             test::sendEach(connections, frames, 120s);
             waitFor(
                 [&] {
                     const auto counts = test::queueCounts(run.daemon, 10s);
                     return counts && counts->queued >= 960;
                 },
                 60s);
             connections.clear();
             std::this_thread::sleep_for(5s);
             if (const auto held = test::Accounting::parse(run.daemon.accountingLine())) {
                 run.counters["places_held_after"] = static_cast<double>(held->places());
                 run.counters["charged_after_MB"] = static_cast<double>(held->bytes) / mebibyte;
             }
             const Exchange his = exchangeAs(carol, run.socket, pingRequest, answerLimit);
             run.counters["carol_ping_after_ms"] = his.says("pong") ? his.milliseconds : -1;
         },
         100, false, alice},
        // alice's agent: one log request of 4 MiB, then a ping.
        {"Measured/AgentLogRequestOf4MiB",
         [](Run& run) {
             auto agent = test::agentConnection(run.daemon.socketPath(), alice, 10s);
             if (!agent)
                 return;
             const auto start = Clock::now();
             const std::uint64_t log = agent->sendRequest(test::logRequest(4 * mebibyte), 60s);
             const std::uint64_t ping = agent->sendRequest(DaemonRequest(DaemonRequest::Ping{}), 10s);
             auto polite = [&](const Frame& request) { test::answerPolitely(*agent, request); };
             run.counters["log_answered"] = agent->response(log, 30s, polite).has_value();
             run.counters["log_reply_ms"] = millisecondsSince(start);
             run.counters["ping_answered"] = agent->response(ping, 30s, polite).has_value();
             run.counters["ping_reply_ms"] = millisecondsSince(start);
         },
         100, false, alice},
        // alice's agent: 80 log lines of 1 MiB dated 2001.
        {"Measured/RelayedLogLines",
         [](Run& run) {
             auto agent = test::agentConnection(run.daemon.socketPath(), alice, 10s);
             if (!agent)
                 return;
             int answered = 0;
             for (const auto& logged : test::relay(*agent, 80, test::logRequest(mebibyte, Date{1000}), 30s))
                 answered += logged.has_value();
             run.counters["logs_answered"] = answered;
             const test::LogFiles files = test::readLogFiles(run.daemon);
             run.counters["log_files_MB"] = static_cast<double>(files.bytes) / mebibyte;
             run.counters["start_line_kept"] = files.startLine ? 1 : 0;
             run.counters["lines_dated_by_the_agent"] = static_cast<double>(files.misdated.size());
         },
         100, false, alice},
        // The seeded adversary (tests/Support/Adversary.hpp) for a minute:
        // alice and carol among its users.
        {"Adversary/seed1",
         [](Run& run) {
             test::AdversaryOptions options;
             options.socket = run.daemon.socketPath();
             options.seed = 1;
             options.length = 60s;
             options.sessionUsers = {alice, carol};
             options.sessionlessUsers = {bob};
             for (int i = 0; i < 100; ++i)
                 options.workflowIDs.push_back("w" + std::to_string(i));
             test::Adversary adversary(options);
             adversary.join();
             std::fprintf(stderr, "  %s\n", adversary.summary().c_str());
         },
         100, false, alice},
        // Ordinary use at its edges: everybody's waits count, and what an
        // administrator or a person was given back.
        {"Ordinary/RootQueues21LargeDialogsThenAnAgent", rootsLargeDialogsWaitForAnAgent, 100},
        {"Ordinary/RootsTwoHundredResultsBesideHers", rootsResultsBesideHers, 100},
        {"Ordinary/LargeAnswers", largeAnswers, 100},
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

// One row of the table every run prints as it goes: the figures that the
// bounds are judged by.
void printRow(const std::string& name, std::map<std::string, double>& counters)
{
    static const bool header = [] {
        std::printf("| case | peak RSS above rest (MB) | most heap charged to nobody (MiB) | root's slowest ping (ms) | "
                    "another user in a session waited at most (ms) |\n|---|---|---|---|---|\n");
        return true;
    }();
    (void)header;
    const auto uncovered = counters.find("uncovered_max_MB");
    char heap[32] = "not reported";
    if (uncovered != counters.end())
        std::snprintf(heap, sizeof heap, "%.1f", uncovered->second);
    std::printf("| %s | %.0f | %s | %.0f | %.0f |\n", name.c_str(), counters["above_rest_MB"], heap,
                counters["root_max_ms"], counters["other_session_user_max_ms"]);
    std::fflush(stdout);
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
        DaemonHarness daemon(test::hostileCaseOptions());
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
        // The daemon's own accounting, heap charged to nobody included,
        // where it keeps one.
        std::optional<test::AccountingWatch> accounts;
        if (accounting)
            accounts.emplace(daemon, 250ms);
        Pinger root(socket, 0, 50ms, answerLimit);
        Pinger hers(socket, alice, 200ms, answerLimit);
        Pinger his(socket, dave, 200ms, answerLimit);
        const Scheduling scheduledBefore = scheduling(daemon.pid());
        const auto start = Clock::now();
        attack.run(run);
        counters["attack_s"] = millisecondsSince(start) / 1000;

        // Once the attack has done its part: alice's agent, bob's ping.
        const Exchange hello = exchangeAs(alice, socket, helloRequest(), 10s);
        counters["alice_hello_ms"] = hello.says("helloAck") ? hello.milliseconds : -1;
        const Exchange bobs = exchangeAs(bob, socket, pingRequest, answerLimit);
        counters["bob_ping_ms"] = bobs.says("pong") ? bobs.milliseconds : -1;
        std::fprintf(stderr, "%s: alice's hello %.1f ms: %s\n  bob's ping %.1f ms: %s\n", attack.name.c_str(),
                     hello.milliseconds, hello.reply.substr(0, 160).c_str(), bobs.milliseconds,
                     bobs.reply.substr(0, 160).c_str());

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
        const Scheduling scheduledAfter = scheduling(daemon.pid());
        counters["daemon_ran_s"] = scheduledAfter.ran - scheduledBefore.ran;
        counters["daemon_waited_for_cpu_s"] = scheduledAfter.waited - scheduledBefore.waited;
        root.stop();
        hers.stop();
        his.stop();
        memory.stop();
        if (accounts) {
            accounts->stop();
            const test::AccountingWatch::Figures figures = accounts->figures();
            if (figures.heapMeasured) {
                counters["uncovered_max_MB"] = static_cast<double>(figures.mostUncovered) / mebibyte;
            }
            counters["accounting_faults"] = figures.faultySamples;
            for (const std::string& fault : figures.faults)
                std::fprintf(stderr, "  beyond a bound: %s\n", fault.substr(0, 1500).c_str());
        }
        counters["rest_MB"] = static_cast<double>(restKiB) / 1024;
        counters["peak_MB"] = static_cast<double>(memory.peakKiB()) / 1024;
        counters["above_rest_MB"] = static_cast<double>(memory.peakKiB() - restKiB) / 1024;
        counters["capped"] = memory.capped() ? 1 : 0;
        counters["daemon_running"] = daemon.running() ? 1 : 0;
        report(root, counters, "root");
        report(hers, counters, "alice");
        report(his, counters, "dave");
        // How long another user in a session waited at most: alice at the
        // console and dave, less the one who attacks.
        double others = 0;
        if (attack.attacker != alice)
            others = std::max(others, counters["alice_max_ms"]);
        if (attack.attacker != dave)
            others = std::max(others, counters["dave_max_ms"]);
        counters["other_session_user_max_ms"] = others;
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
        printRow(attack.name, counters);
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
