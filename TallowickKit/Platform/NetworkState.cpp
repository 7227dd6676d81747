/*
 * Reads the network state from getifaddrs and from the kernel's route and resolver files below
 * roots the caller passes. readNetworkPathSignature joins the up interface names with
 * defaultGateways into one comparable text. readDefaultRoute picks the IPv4 default route. The
 * remaining functions answer DNS search domains, IPv4 interface names and interface kinds. No
 * function keeps state between calls, and unreadable sources give empty or none results.
 */
#include "TallowickKit/Platform/NetworkState.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace tallowick {

namespace {

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isSymlink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The gateways of the default routes of both families, each as the kernel
// prints it ("::" and "0.0.0.0" for routes without one).
std::vector<std::string> defaultGateways(const std::string& procRoot) {
    std::vector<std::string> gateways;
    if (auto text = readSmallFile(procRoot + "/net/route")) {
        bool header = true;
        for (std::string_view line : splitLines(*text)) {
            // std::exchange returns true only for the first line, the column header of
            // /proc/net/route, and clears the flag for every later line.
            if (std::exchange(header, false)) continue;
            auto fields = splitBlanks(line);
            // A destination (field 1) and mask (field 7) of zero mark a default route. The entry
            // kept is "iface>gateway" with the gateway still in the kernel's hex, e.g.
            // "eth0>0100A8C0".
            if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
            gateways.push_back(std::string(fields[0]) + ">" + std::string(fields[2]));
        }
    }
    // "dest prefix src srcprefix nexthop metric refcnt use flags iface"
    if (auto text = readSmallFile(procRoot + "/net/ipv6_route")) {
        for (std::string_view line : splitLines(*text)) {
            auto fields = splitBlanks(line);
            // A default IPv6 route has an all-zero destination and prefix length "00"; ipv6_route
            // has no header line to skip.
            if (fields.size() < 10 || fields[1] != "00" || fields[0].find_first_not_of('0') != std::string_view::npos)
                continue;
            if (fields[9] == "lo") continue;  // the kernel's unreachable default
            gateways.push_back(std::string(fields[9]) + ">" + std::string(fields[4]));
        }
    }
    // Sorting makes the list independent of the order in which the kernel prints routes, so the
    // same set of routes always gives the same text.
    std::sort(gateways.begin(), gateways.end());
    return gateways;
}

} // namespace

std::string readNetworkPathSignature(const std::string& procRoot) {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            const unsigned flags = entry->ifa_flags;
            // Loopback and interfaces that are down or not running are skipped. getifaddrs lists
            // an interface once per address, hence the removal of duplicates after sorting.
            if (!entry->ifa_name || (flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
            std::string name = entry->ifa_name;
            if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const std::vector<std::string> gateways = defaultGateways(procRoot);
    std::string signature = names.empty() && gateways.empty() ? "unsatisfied|" : "satisfied|";
    for (std::size_t i = 0; i < names.size(); ++i) signature += (i ? "," : "") + names[i];
    signature += "|";
    for (std::size_t i = 0; i < gateways.size(); ++i) signature += (i ? "," : "") + gateways[i];
    return signature;
}

std::optional<DefaultRoute> readDefaultRoute(const std::string& procRoot) {
    auto text = readSmallFile(procRoot + "/net/route");
    if (!text) return std::nullopt;
    std::optional<DefaultRoute> best;
    // Only consulted once a route is kept: the test below checks best first, so the first default
    // route is always taken. Later routes replace it only with a strictly lower metric, so a tie
    // keeps the earlier line.
    uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
    bool header = true;
    for (std::string_view line : splitLines(*text)) {
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        auto fields = splitBlanks(line);
        if (fields.size() < 8) continue;
        auto destination = parseNumber<uint32_t>(fields[1], 16);
        auto gateway = parseNumber<uint32_t>(fields[2], 16);
        auto flags = parseNumber<uint32_t>(fields[3], 16);
        auto metric = parseNumber<uint32_t>(fields[6], 10);
        auto mask = parseNumber<uint32_t>(fields[7], 16);
        if (!destination || !gateway || !flags || !metric || !mask) continue;
        // A default route has zero destination and zero mask; routes without the RTF_UP flag are
        // ignored.
        if (*destination != 0 || *mask != 0 || !(*flags & RTF_UP)) continue;
        if (best && *metric >= bestMetric) continue;
        DefaultRoute route;
        route.interface = std::string(fields[0]);
        // A zero gateway means the route has no next hop, so gateway stays none.
        if (*gateway != 0) {
            // The kernel prints the address as the in-memory word, so the
            // parsed number is already in network byte order.
            in_addr address{};
            // Example: "0100A8C0" parses to 0x0100A8C0, whose bytes on a little-endian host are C0
            // A8 00 01, which inet_ntop prints as 192.168.0.1.
            address.s_addr = *gateway;
            char buffer[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer)) route.gateway = buffer;
        }
        best = std::move(route);
        bestMetric = *metric;
    }
    return best;
}

std::vector<std::string> readDnsSearchDomains(const std::string& etcRoot) {
    std::vector<std::string> domains;
    auto text = readSmallFile(etcRoot + "/resolv.conf");
    if (!text) return domains;
    for (std::string_view line : splitLines(*text)) {
        auto words = splitBlanks(line);
        if (words.empty() || (words[0] != "search" && words[0] != "domain")) continue;
        for (std::size_t i = 1; i < words.size(); ++i) {
            // A word starting with '#' or ';' opens a trailing comment, which ends that line's
            // domains.
            if (words[i].front() == '#' || words[i].front() == ';') break;
            domains.emplace_back(words[i]);
        }
    }
    return domains;
}

std::vector<std::string> ipv4InterfaceNames() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        std::string name = entry->ifa_name;
        // Alias labels ("eth0:1") belong to their device.
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        // The linear search keeps each name once, in first-seen order, because getifaddrs reports
        // one entry per address.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::string> interfaceKindFromSysfs(const std::string& sysRoot, const std::string& name) {
    // Rejects names that would leave class/net once joined into the path, such as ".." or "a/b".
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    const std::string dir = sysRoot + "/class/net/" + name;
    if (!exists(dir)) return std::nullopt;
    if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return "ethernet_or_wifi";
    if (exists(dir + "/bridge")) return "bridge";
    if (exists(dir + "/tun_flags")) return "vpn";
    if (auto uevent = readSmallFile(dir + "/uevent", 64 * 1024)) {
        auto values = parseKeyValueText(*uevent);
        if (auto it = values.find("DEVTYPE"); it != values.end() && it->second == "wireguard") return "vpn";
    }
    std::optional<unsigned> type;
    if (auto text = readSmallFile(dir + "/type", 4096)) type = parseNumber<unsigned>(trimmedLine(*text), 10);
    // An empty type equals none of these constants, so an unreadable or unparsable type file falls
    // through towards "other". The checks run in order: wireless markers, bridge, tun, wireguard,
    // link type, then the device link.
    if (type == ARPHRD_PPP || type == ARPHRD_TUNNEL || type == ARPHRD_SIT || type == ARPHRD_NONE)
        return "vpn";
    // A physical network card has a device link; veth pairs and dummies don't.
    if (type == ARPHRD_ETHER && isSymlink(dir + "/device")) return "ethernet_or_wifi";
    return "other";
}

} // namespace tallowick
