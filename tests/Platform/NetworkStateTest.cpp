/*
 * Checks the network readers against fixture folders and per-test temporary trees. It covers the
 * default route from a proc route table, DNS search domains from an etc folder, interface kinds
 * from a sysfs layout, and the IPv4 interface names of a fresh network namespace. Each reader
 * takes a root folder instead of reading the live system, and a root that lacks the expected files
 * gives an empty result rather than an error.
 */
#include "TallowickKit/Platform/NetworkState.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

namespace tallowick {
namespace {

using testing::machineFixture;
using testing::TempTree;

TEST(NetworkState, DefaultRouteWithTheLowestMetric) {
    // The reader is given the proc folder, not the route file; it finds net/route below it, as the
    // table test's trees show.
    auto route = readDefaultRoute(machineFixture("laptop") + "/proc");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->interface, "enp0s31f6");
    EXPECT_EQ(route->gateway, "192.168.1.254");
}

TEST(NetworkState, RouteTable) {
    // Every case's file starts with this column line, as the kernel's does, so the "no routes"
    // case is the header alone.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* what;
        std::string rows;
        std::optional<std::string> interface;
        std::optional<std::string> gateway;
    };
    // Columns follow the header: a Destination of 00000000 marks a default route, Flags 0002 marks
    // a route that is down, and Metric is the seventh column. Example: gateway 010200C0 read byte
    // by byte from the end is C0 00 02 01, which is 192.0.2.1. In the down case eth1 wins despite
    // its metric of 50, because eth0's row is dropped first.
    const Case cases[] = {
        {"no routes", "", std::nullopt, std::nullopt},
        {"only a link route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt, std::nullopt},
        {"a point-to-point default has no gateway", "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         "wg0", std::nullopt},
        {"the gateway is little-endian hex", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0",
         "192.0.2.1"},
        {"a route that is down is skipped",
         "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t020200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
         "eth1", "192.0.2.2"},
        {"equal metrics keep the first", "a\t00000000\t010200C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
                                         "b\t00000000\t020200C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
         "a", "192.0.2.1"},
        {"malformed rows are skipped", "eth0\tzz\t010200C0\t0003\t0\t0\t0\t00000000\n short\n", std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree per case, removed at the end of each iteration, so no case sees another's
        // route file.
        TempTree tree;
        tree.write("proc/net/route", header + c.rows);
        auto route = readDefaultRoute(tree.path("proc"));
        // The interface is a plain string and is wrapped here to compare against the optional
        // expectation; the gateway is optional already.
        EXPECT_EQ(route ? std::optional(route->interface) : std::nullopt, c.interface);
        EXPECT_EQ(route ? route->gateway : std::nullopt, c.gateway);
    }
    // A root without net/route gives no route instead of throwing.
    EXPECT_EQ(readDefaultRoute("/nonexistent"), std::nullopt);
}

TEST(NetworkState, SearchDomainsOfEverySearchAndDomainLine) {
    // Both spellings of corp.example.com are expected, so the reader neither lowercases nor drops
    // names that differ only in case, and keeps file order.
    EXPECT_EQ(readDnsSearchDomains(machineFixture("laptop") + "/etc"),
              (std::vector<std::string>{"Corp.Example.com", "corp.example.com", "Lab.Example.org", "extra.example.net"}));
    EXPECT_TRUE(readDnsSearchDomains("/nonexistent").empty());
}

TEST(NetworkState, InterfaceKindsFromSysfs) {
    TempTree tree;
    // Only physical devices get a device link, and it points into this folder.
    tree.makeDirectory("devices/pci0000:00/0000:00:1f.6");
    // Writes the device's type file with a trailing newline, as sysfs does, and links the device
    // folder for physical ones.
    auto device = [&](const std::string& name, const std::string& type, bool physical) {
        tree.write("sys/class/net/" + name + "/type", type + "\n");
        if (physical) tree.symlink(tree.path("devices/pci0000:00/0000:00:1f.6"), "sys/class/net/" + name + "/device");
    };
    device("enp0s31f6", "1", true);
    device("wlp2s0", "1", true);
    tree.makeDirectory("sys/class/net/wlp2s0/wireless");
    device("docker0", "1", false);
    tree.makeDirectory("sys/class/net/docker0/bridge");
    device("tun0", "65534", false);
    tree.write("sys/class/net/tun0/tun_flags", "0x1001\n");
    device("wg0", "65534", false);
    tree.write("sys/class/net/wg0/uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\nIFINDEX=5\n");
    device("ppp0", "512", false);
    device("veth12ab", "1", false);
    device("lo", "772", false);

    struct Case {
        const char* name;
        std::optional<std::string> kind;
    };
    // Devices with the same type file are told apart by the extra entries: wireless and bridge
    // folders, tun_flags, a uevent DEVTYPE, or no device link, as with veth12ab. Names with no
    // folder, "..", and the empty name give no kind.
    const Case cases[] = {
        {"enp0s31f6", "ethernet_or_wifi"}, {"wlp2s0", "ethernet_or_wifi"}, {"docker0", "bridge"},
        {"tun0", "vpn"},  {"wg0", "vpn"}, {"ppp0", "vpn"}, {"veth12ab", "other"}, {"lo", "other"},
        {"absent0", std::nullopt}, {"..", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interfaceKindFromSysfs(tree.path("sys"), c.name), c.kind);
    }
}

TEST(NetworkState, AFreshNetworkHasOnlyLoopbackWithIPv4) {
    auto names = testing::runInNamespaces(CLONE_NEWNET, [] {
        // Only the lambda's returned string comes back, so both readings, before and after
        // bringing lo up, are joined into it.
        std::string out = ipv4InterfaceNames().empty() ? "none;" : "some;";
        // Bringing lo up gives it 127.0.0.1.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed request and the copy of at most IFNAMSIZ - 1 bytes keep the name terminated.
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        request.ifr_flags = IFF_UP;
        ::ioctl(fd, SIOCSIFFLAGS, &request);
        ::close(fd);
        for (const std::string& name : ipv4InterfaceNames()) out += name + ";";
        return out;
    });
    // No value means the namespace could not be made, so the test skips instead of failing.
    if (!names) GTEST_SKIP() << "network namespaces need root";
    // A new network namespace holds only lo, and lo is down; the reader lists it only once it is
    // up and has 127.0.0.1.
    EXPECT_EQ(*names, "none;lo;");
}

} // namespace
} // namespace tallowick
