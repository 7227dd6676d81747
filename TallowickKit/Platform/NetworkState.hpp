#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallowick {

struct DefaultRoute {
    std::string interface;
    std::optional<std::string> gateway;  // none for point-to-point links (wg0, ppp0)
};

// The IPv4 default route of <procRoot>/net/route with the lowest metric.
std::optional<DefaultRoute> readDefaultRoute(const std::string& procRoot);

// The words of every "search" and "domain" line of <etcRoot>/resolv.conf, in
// file order. glibc itself keeps only the last such line; the union is what
// an administrator who lists a domain anywhere in the file expects to match.
std::vector<std::string> readDnsSearchDomains(const std::string& etcRoot);

// The names of the interfaces that hold an IPv4 address, loopback included,
// each once, in the order getifaddrs reports them.
std::vector<std::string> ipv4InterfaceNames();

// The kind of an interface as its sysfs entry tells it: "ethernet_or_wifi",
// "bridge", "vpn" or "other"; none when sysfs has no entry for the name, so
// the caller can fall back to the name.
std::optional<std::string> interfaceKindFromSysfs(const std::string& sysRoot, const std::string& name);

// What the network path looks like, as one text that is equal exactly when
// the path is: "satisfied" or "unsatisfied", "|", the names of the
// interfaces that are up and running (loopback left out) sorted, "|", the
// gateways of every IPv4 and IPv6 default route of <procRoot>/net/route and
// <procRoot>/net/ipv6_route sorted. Address changes on a link that stays up
// do not change it. Only ever compared; never stored or shown.
std::string readNetworkPathSignature(const std::string& procRoot);

} // namespace tallowick
