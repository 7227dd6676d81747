/*
 * Describes the machine's network as a NetworkSnapshot and matches rules against it. A snapshot
 * gathers lowercased DNS search domains, the default route, and the kinds of the IPv4 interfaces,
 * together with an SSID supplied by the caller. NetworkMatcher first checks each rule's static
 * fields against the snapshot. Only for rules that pass does it run a live test: a TCP connect,
 * raced against a time limit on an asio strand, or an HTTPS HEAD request delegated to the helper
 * program. Snapshots can also be written, read and hashed.
 */
#include "TallowickKit/Workflow/NetworkProbe.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Platform/NetworkState.hpp"
#include "TallowickKit/System/HttpsHelper.hpp"
#include "TallowickKit/System/OnceFlag.hpp"

#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>


#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tallowick {

namespace {

std::string kindOf(const MachineRoots& roots, const std::string& name) {
    // sysfs classification is preferred. The name-prefix table is used only when sysfs gives no
    // answer.
    if (auto kind = interfaceKindFromSysfs(roots.sys, name)) return *kind;
    return NetworkSnapshot::interfaceKind(name);
}

// --- TCP test -------------------------------------------------------------
//
// Resolution, connection and the time limit race on one strand; the first to
// finish claims the flag, cancels the others and answers. A resolver stuck in
// getaddrinfo cannot hold the caller past the limit: its late result finds
// the flag claimed and is dropped.
class TcpProbe : public std::enable_shared_from_this<TcpProbe> {
public:
    using Finish = std::function<void(bool)>;

    // The resolver, socket and timer all run on one strand, so their handlers never run
    // concurrently and finished_ needs no lock.
    TcpProbe(asio::any_io_executor executor, Finish finish)
        : strand_(asio::make_strand(executor)), resolver_(strand_), socket_(strand_), timer_(strand_),
          finish_(std::move(finish)) {}

    void start(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
        auto self = shared_from_this();
        // Setup is posted to the strand, so the timer and resolver start there too. Each handler
        // captures self, which keeps the probe alive until the last handler runs.
        asio::post(strand_, [self, host = std::move(host), port, limit] {
            self->timer_.expires_after(limit);
            self->timer_.async_wait([self](const asio::error_code& error) {
                // operation_aborted means finish already cancelled the timer. Any other completion
                // is the limit expiring, which answers false.
                if (error != asio::error::operation_aborted) self->finish(false);
            });
            self->resolver_.async_resolve(host, std::to_string(port),
                                          [self](const asio::error_code& error,
                                                 asio::ip::tcp::resolver::results_type endpoints) {
                                              // A resolution error, including the cancellation
                                              // made by finish, or an empty result answers false.
                                              // Once the flag has been claimed, that call does
                                              // nothing.
                                              if (error || endpoints.empty()) return self->finish(false);
                                              // If the timer has already answered, no connection
                                              // is started from a late resolution.
                                              if (self->finished_) return;
                                              self->connect(std::move(endpoints));
                                          });
        });
    }

private:
    void connect(asio::ip::tcp::resolver::results_type endpoints) {
        auto self = shared_from_this();
        asio::async_connect(socket_, endpoints,
                            [self](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                                // async_connect tries the endpoints in order. Success on any of
                                // them answers true, and failure on all of them, or a
                                // cancellation, answers false.
                                self->finish(!error);
                            });
    }

    void finish(bool answer) {
        // Only the first caller passes. The cancellations below make the remaining handlers call
        // finish again, and those calls return here.
        if (!once_.claim()) return;
        finished_ = true;
        asio::error_code ignored;
        timer_.cancel();
        resolver_.cancel();
        socket_.close(ignored);
        // finish_ runs exactly once per probe, with the winning answer.
        finish_(answer);
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    OnceFlag once_;
    bool finished_ = false;  // read and written on the strand only
    Finish finish_;
};

struct StartTcpProbe {
    std::string host;
    std::uint16_t port;
    std::chrono::milliseconds limit;
    asio::any_io_executor executor;

    template <typename Handler>
    void operator()(Handler handler) {
        // The handler is moved into shared storage so that the copyable std::function in the probe
        // can hold it.
        auto shared = std::make_shared<Handler>(std::move(handler));
        // The coroutine resumes on the handler's associated executor, defaulting to the caller's
        // executor, and never inside the probe's strand.
        auto resumeOn = asio::get_associated_executor(*shared, executor);
        auto probe = std::make_shared<TcpProbe>(executor, [shared, resumeOn](bool answer) {
            // Posting rather than calling directly keeps the coroutine's resumption out of the
            // strand handler's call stack.
            asio::post(resumeOn, [shared, answer] { std::move(*shared)(answer); });
        });
        probe->start(std::move(host), port, limit);
    }
};

asio::awaitable<bool> tcpReachable(std::string host, std::int64_t port, std::chrono::milliseconds limit) {
    // A negative port clamps to 0 and answers false without any network activity.
    const std::int64_t clamped = std::clamp<std::int64_t>(port, 0, 65535);
    if (clamped == 0) co_return false;  // no connection can be made to port 0
    auto executor = co_await asio::this_coro::executor;
    // async_initiate wraps the callback-based probe so that the coroutine can await a single bool.
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        StartTcpProbe{std::move(host), static_cast<std::uint16_t>(clamped), limit, executor}, asio::use_awaitable);
    co_return co_await std::move(operation);
}

// --- HTTPS test -----------------------------------------------------------
//
// Made by the HTTPS helper program, so that this process never loads the TLS
// libraries. A helper that cannot run or gives no answer makes the test
// false, as every network failure does, but is logged: it is a fault of the
// installation, not of the network.
asio::awaitable<bool> httpsHeadAnswers(std::string host, std::int64_t port, std::int64_t expected,
                                       ReachabilityOptions options) {
    HttpsRequest request;
    request.kind = HttpsRequest::Kind::head;
    request.url = "https://" + host;
    if (port != 443) request.url += ":" + std::to_string(port);
    request.url += "/";
    request.caFile = options.caFile;
    // The helper receives the same time limit as the TCP test, in milliseconds.
    request.timeoutMilliseconds = options.limit.count();
    std::optional<HttpsAnswer> answer;
    std::string fault;
    try {
        // Made apart from the co_await: GCC 12 destroys its temporaries twice.
        auto asking = askHttpsHelper(std::move(request), -1, options.helper);
        answer = co_await std::move(asking);
    } catch (const std::invalid_argument&) {
        co_return false;  // a host with a line break is no valid address
    } catch (const std::exception& error) {
        // Any other exception leaves answer empty. Its message goes into the log line below.
        fault = error.what();
    }
    // Reached when the helper threw or gave no answer, in contrast to an answer that reports a
    // network failure.
    if (!answer) {
        logError(LogCategory::trigger, "HTTPS test of " + host + ": " + fault);
        co_return false;
    }
    // A status of 0 never matches, even if 0 is the expected status, so an empty response cannot
    // pass.
    co_return !answer->failure && answer->status != 0 && answer->status == expected;
}

} // namespace

// --- NetworkSnapshot ------------------------------------------------------

std::string NetworkSnapshot::interfaceKind(std::string_view name) {
    // Maps an interface name to a kind by the first prefix that matches, in table order.
    struct Prefix {
        std::string_view prefix;
        std::string_view kind;
    };
    // macOS names first, then the Linux names sysfs would classify.
    static constexpr Prefix table[] = {
        {"utun", "vpn"},  {"ipsec", "vpn"}, {"ppp", "vpn"}, {"en", "ethernet_or_wifi"}, {"bridge", "bridge"},
        {"eth", "ethernet_or_wifi"}, {"wl", "ethernet_or_wifi"}, {"tun", "vpn"}, {"tap", "vpn"},
        {"wg", "vpn"}, {"br", "bridge"}, {"virbr", "bridge"},
    };
    // For example, "utun3" gives vpn, "enp3s0" gives ethernet_or_wifi, and "virbr0" gives bridge
    // because no earlier prefix matches it.
    for (const Prefix& entry : table) {
        if (name.starts_with(entry.prefix)) return std::string(entry.kind);
    }
    // Names that match no prefix, such as "lo", give "other".
    return "other";
}

NetworkSnapshot NetworkSnapshot::read(std::optional<std::string> ssid, const MachineRoots& roots,
                                      const std::vector<std::string>& ipv4Interfaces) {
    NetworkSnapshot snapshot;
    snapshot.ssid = std::move(ssid);

    // The set lowercases and deduplicates the domains and leaves them sorted.
    std::set<std::string> domains;
    for (const std::string& domain : readDnsSearchDomains(roots.etc)) domains.insert(lowercased(domain));
    snapshot.dnsSearchDomains.assign(domains.begin(), domains.end());

    // reachable is set only when a default route exists.
    if (auto route = readDefaultRoute(roots.proc)) {
        snapshot.defaultGateway = route->gateway;
        snapshot.primaryInterface = route->interface;
        snapshot.reachable = true;
    }

    std::set<std::string> kinds;
    // The primary interface adds its kind even when it has no IPv4 address. The set keeps each
    // kind once, in sorted order.
    for (const std::string& name : ipv4Interfaces) kinds.insert(kindOf(roots, name));
    if (snapshot.primaryInterface) kinds.insert(kindOf(roots, *snapshot.primaryInterface));
    snapshot.interfaceTypes.assign(kinds.begin(), kinds.end());
    return snapshot;
}

NetworkSnapshot NetworkSnapshot::current(std::optional<std::string> ssid, const MachineRoots& roots) {
    return read(std::move(ssid), roots, ipv4InterfaceNames());
}

Value writeNetworkSnapshot(const NetworkSnapshot& snapshot) {
    KeyedWriter out;
    out.set("dnsSearchDomains", writeList(snapshot.dnsSearchDomains));
    // Absent optionals write no key at all. readNetworkSnapshot reads the same keys back with the
    // IfPresent forms.
    out.setIfPresent("defaultGateway", snapshot.defaultGateway);
    out.set("interfaceTypes", writeList(snapshot.interfaceTypes));
    out.setIfPresent("primaryInterface", snapshot.primaryInterface);
    out.setIfPresent("ssid", snapshot.ssid);
    out.set("reachable", snapshot.reachable);
    return std::move(out).done();
}

NetworkSnapshot readNetworkSnapshot(const Reader& in) {
    KeyedReader map = in.keyed();
    NetworkSnapshot snapshot;
    snapshot.dnsSearchDomains = map.list("dnsSearchDomains", readString);
    snapshot.defaultGateway = map.stringIfPresent("defaultGateway");
    snapshot.interfaceTypes = map.list("interfaceTypes", readString);
    snapshot.primaryInterface = map.stringIfPresent("primaryInterface");
    snapshot.ssid = map.stringIfPresent("ssid");
    snapshot.reachable = map.boolean("reachable");
    return snapshot;
}

// --- NetworkMatcher -------------------------------------------------------

bool NetworkMatcher::staticMatch(const NetworkRule& rule, const NetworkSnapshot& snapshot) {
    // Each field a rule sets must hold, and unset fields impose nothing, so a rule with no fields
    // matches any snapshot.
    if (rule.dnsSearchDomain) {
        // Snapshot domains are lowercased by read, so lowercasing the wanted domain makes this
        // comparison case-insensitive.
        const std::string wanted = lowercased(*rule.dnsSearchDomain);
        if (std::find(snapshot.dnsSearchDomains.begin(), snapshot.dnsSearchDomains.end(), wanted) ==
            snapshot.dnsSearchDomains.end())
            return false;
    }
    // An exact text comparison. A snapshot without a gateway fails any rule that names one.
    if (rule.defaultGateway && snapshot.defaultGateway != rule.defaultGateway) return false;
    if (rule.interfaceType) {
        std::string kind = lowercased(*rule.interfaceType);
        // Interface kinds do not tell Wi-Fi from Ethernet.
        if (kind == "wifi" || kind == "ethernet") kind = "ethernet_or_wifi";
        if (std::find(snapshot.interfaceTypes.begin(), snapshot.interfaceTypes.end(), kind) ==
            snapshot.interfaceTypes.end())
            return false;
    }
    // SSIDs compare exactly, with case respected.
    if (rule.ssid && snapshot.ssid != rule.ssid) return false;
    return true;
}

asio::awaitable<bool> NetworkMatcher::matches(NetworkMatch match, NetworkSnapshot snapshot,
                                              ReachabilityOptions options) {
    // A match with no rules is false, even when all rules are required.
    if (match.rules.empty()) co_return false;
    for (const NetworkRule& rule : match.rules) {
        bool holds = staticMatch(rule, snapshot);
        // The live test runs only for rules whose static fields already hold. It uses port 443
        // when the rule names no port.
        if (holds && rule.hostReachable)
            holds = co_await reachable(*rule.hostReachable, rule.port.value_or(443), rule.expectHTTPStatus, options);
        // With requireAll, the first failing rule ends the search. Otherwise the first rule that
        // holds does, so later hosts are never contacted.
        if (match.requireAll && !holds) co_return false;
        if (!match.requireAll && holds) co_return true;
    }
    // Reaching the end means that, with requireAll, every rule held, and without it, none did.
    co_return match.requireAll;
}

asio::awaitable<bool> NetworkMatcher::reachable(std::string host, std::int64_t port,
                                                std::optional<std::int64_t> expectStatus,
                                                ReachabilityOptions options) {
    // With no expected status, a TCP connection alone decides. With one, the HTTPS helper's HEAD
    // status must equal it.
    if (!expectStatus) co_return co_await tcpReachable(std::move(host), port, options.limit);
    auto asking = httpsHeadAnswers(std::move(host), port, *expectStatus, std::move(options));
    co_return co_await std::move(asking);
}

} // namespace tallowick

// Uses the same mixing step as hashing::combine. Each absent optional mixes in its own small
// constant, so a gateway that is missing and an SSID that is missing do not fold in the same way.
std::size_t std::hash<tallowick::NetworkSnapshot>::operator()(const tallowick::NetworkSnapshot& snapshot) const noexcept {
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    std::hash<std::string> text;
    for (const std::string& domain : snapshot.dnsSearchDomains) mix(text(domain));
    mix(snapshot.defaultGateway ? text(*snapshot.defaultGateway) : 1);
    for (const std::string& kind : snapshot.interfaceTypes) mix(text(kind));
    mix(snapshot.primaryInterface ? text(*snapshot.primaryInterface) : 2);
    mix(snapshot.ssid ? text(*snapshot.ssid) : 3);
    mix(snapshot.reachable ? 5 : 7);
    return seed;
}
