#pragma once

// Where the machine is on the network, and whether a network rule holds.
//
// NetworkSnapshot is one reading of the network state: DNS search domains
// from resolv.conf, the IPv4 default route from /proc/net/route, and the
// kinds of the interfaces that hold an IPv4 address. NetworkMatcher checks a
// NetworkMatch against a snapshot, running live host tests (a TCP connect, or
// an HTTPS HEAD request when a status is expected) for rules that name a host.

#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"
#include "TallowickKit/Platform/MachineRoots.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct NetworkSnapshot {
    std::vector<std::string> dnsSearchDomains;   // lower-cased, unique, sorted
    std::optional<std::string> defaultGateway;   // IPv4 router of the default route
    std::vector<std::string> interfaceTypes;     // kinds of the IPv4 interfaces and the primary one, sorted
    std::optional<std::string> primaryInterface; // interface of the default route
    std::optional<std::string> ssid;             // as handed in by the caller
    bool reachable = false;                      // a default route exists

    bool operator==(const NetworkSnapshot&) const = default;

    // The machine's network state now.
    static NetworkSnapshot current(std::optional<std::string> ssid,
                                   const MachineRoots& roots = MachineRoots::live());
    // The same from the given roots and list of interfaces holding IPv4.
    static NetworkSnapshot read(std::optional<std::string> ssid, const MachineRoots& roots,
                                const std::vector<std::string>& ipv4Interfaces);

    // The kind of an interface by its name alone ("vpn", "ethernet_or_wifi",
    // "bridge", "other"), for names sysfs does not know.
    static std::string interfaceKind(std::string_view name);
};

Value writeNetworkSnapshot(const NetworkSnapshot& snapshot);
NetworkSnapshot readNetworkSnapshot(const Reader& in);

// How host tests run. The defaults are the production ones; tests shorten
// the limit or trust their own certificate authority.
struct ReachabilityOptions {
    std::chrono::milliseconds limit{5000};  // covers name resolution
    std::optional<std::string> caFile;      // extra trust for the HTTPS test
    // The program that makes the HTTPS test; httpsHelperProgram() when none.
    std::optional<std::filesystem::path> helper;
};

class NetworkMatcher {
public:
    // Rules are tested one after another, each host test only when the
    // answer is still open. An empty rule list never matches.
    static asio::awaitable<bool> matches(NetworkMatch match, NetworkSnapshot snapshot,
                                         ReachabilityOptions options = {});

    // A rule's tests other than the host test.
    static bool staticMatch(const NetworkRule& rule, const NetworkSnapshot& snapshot);

    // Without an expected status: whether a TCP connection to host and port
    // opens within the limit. With one: whether an HTTPS HEAD request to the
    // root path answers with exactly that status within the limit.
    static asio::awaitable<bool> reachable(std::string host, std::int64_t port,
                                           std::optional<std::int64_t> expectStatus,
                                           ReachabilityOptions options = {});
};

} // namespace tallowick

template <>
struct std::hash<tallowick::NetworkSnapshot> {
    std::size_t operator()(const tallowick::NetworkSnapshot& snapshot) const noexcept;
};
