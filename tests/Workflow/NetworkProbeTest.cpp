/*
 * Tests how network snapshots are read, their JSON form, and the matcher that tests rules against
 * a snapshot, using real local endpoints. Listener opens a non-blocking loopback socket on a port
 * the kernel picks, and accepts only when the test drains it; the drained count shows whether the
 * matcher tried a host. fillQueue turns that port into one that never answers, so the connect
 * timeout can be tested. HttpsServer makes a throw-away certificate with openssl and starts a
 * Python server that writes its port as the first line of its stdout. It then hands the
 * certificate to the matcher as CA file. Static rule tests run against one fixed office snapshot.
 */
#include "TallowickKit/Workflow/NetworkProbe.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"

#include "Platform/MachineTestSupport.hpp"
#include "Workflow/AwaitableTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>

#include <cstdio>
#include <vector>

namespace tallowick {
namespace {

using testing::machineFixture;
using testing::runAwaitable;
using testing::TempTree;

// A listening TCP socket on 127.0.0.1 that never accepts by itself.
class Listener {
public:
    // The zeroed address has port 0, so bind takes any free port, and getsockname then reports
    // which one.
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, backlog);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        // Client sockets are closed before the listening socket.
        for (int fd : clients_) ::close(fd);
        ::close(fd_);
    }
    int port() const { return port_; }
    // How many connections wait to be accepted (and accepts them).
    int pendingConnections() {
        // The socket is non-blocking, so accept4 fails once the queue is empty and the loop ends.
        // Each accepted connection is closed at once.
        int count = 0;
        while (true) {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return count;
            ::close(fd);
            ++count;
        }
    }
    // Fills the accept queue so that further SYNs are dropped, as by a
    // firewall that drops packets.
    void fillQueue() {
        // Four non-blocking connects are kept open in clients_ so their connections stay queued.
        // With a backlog of 0 that is enough to fill the queue.
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            clients_.push_back(fd);
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

// The port was bound and is released when the listener is destroyed, so connecting to it is
// refused unless something else takes it meanwhile.
int closedPort() {
    Listener listener;
    return listener.port();  // closed again when the listener goes
}

TEST(NetworkSnapshot, InterfaceKindByName) {
    // Kinds follow name prefixes case-sensitively, which is why EN0 is other while en0 is
    // ethernet_or_wifi. Tunnel, ipsec, ppp, tap and wireguard names are vpn, bridge names are
    // bridge, and loopback and docker are other.
    const std::pair<const char*, const char*> cases[] = {
        {"utun3", "vpn"}, {"ipsec0", "vpn"}, {"ppp0", "vpn"}, {"en0", "ethernet_or_wifi"}, {"bridge100", "bridge"},
        {"lo0", "other"}, {"", "other"}, {"eth0", "ethernet_or_wifi"}, {"enp0s31f6", "ethernet_or_wifi"},
        {"wlan0", "ethernet_or_wifi"}, {"tun0", "vpn"}, {"tap1", "vpn"}, {"wg0", "vpn"}, {"br0", "bridge"},
        {"virbr0", "bridge"}, {"docker0", "other"}, {"EN0", "other"},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(NetworkSnapshot::interfaceKind(name), kind);
    }
}

TEST(NetworkSnapshot, ReadsTheLaptopFixture) {
    const MachineRoots roots = MachineRoots::under(machineFixture("laptop"));
    // The names passed in give the interface kinds, which come out sorted here. The primary
    // interface and gateway come from the fixture files, so the primary need not be among the
    // names passed.
    NetworkSnapshot snapshot = NetworkSnapshot::read("Office", roots, {"lo", "wlp2s0", "tun0"});
    EXPECT_EQ(snapshot.dnsSearchDomains,
              (std::vector<std::string>{"corp.example.com", "extra.example.net", "lab.example.org"}));
    EXPECT_EQ(snapshot.defaultGateway, "192.168.1.254");
    EXPECT_EQ(snapshot.primaryInterface, "enp0s31f6");
    EXPECT_EQ(snapshot.interfaceTypes, (std::vector<std::string>{"ethernet_or_wifi", "other", "vpn"}));
    EXPECT_EQ(snapshot.ssid, "Office");
    EXPECT_TRUE(snapshot.reachable);
}

TEST(NetworkSnapshot, SysfsKindsComeBeforeNames) {
    TempTree tree;
    // The sysfs type and links override the name: eth9 has no device link and is other, while lan
    // has a bridge directory and is bridge.
    tree.write("sys/class/net/eth9/type", "1\n");  // a veth named like a card: no device link
    tree.makeDirectory("sys/class/net/lan/bridge");
    tree.write("sys/class/net/lan/type", "1\n");
    NetworkSnapshot snapshot = NetworkSnapshot::read(std::nullopt, MachineRoots::under(tree.root()), {"eth9", "lan"});
    EXPECT_EQ(snapshot.interfaceTypes, (std::vector<std::string>{"bridge", "other"}));
}

TEST(NetworkSnapshot, NothingReadableLeavesOnlyTheSsid) {
    TempTree tree;
    // With no readable files, everything is empty or false except the SSID passed in.
    NetworkSnapshot snapshot = NetworkSnapshot::read("Cafe", MachineRoots::under(tree.root()), {});
    EXPECT_EQ(snapshot, (NetworkSnapshot{{}, std::nullopt, {}, std::nullopt, "Cafe", false}));
}

TEST(NetworkSnapshot, JsonFormLeavesOutAbsentFields) {
    NetworkSnapshot full{{"corp.example.com"}, "10.0.0.1", {"ethernet_or_wifi"}, "eth0", "Office", true};
    NetworkSnapshot bare{{}, std::nullopt, {}, std::nullopt, std::nullopt, false};
    // Absent optional fields are left out of the JSON while the lists are always written. Both
    // forms read back equal to the original.
    EXPECT_EQ(toJSON(writeNetworkSnapshot(bare)), R"({"dnsSearchDomains":[],"interfaceTypes":[],"reachable":false})");
    for (const NetworkSnapshot& snapshot : {full, bare}) {
        Value parsed = parseJSON(toJSON(writeNetworkSnapshot(snapshot)));
        EXPECT_EQ(readNetworkSnapshot(Reader(parsed)), snapshot);
    }
    EXPECT_NE(std::hash<NetworkSnapshot>{}(full), std::hash<NetworkSnapshot>{}(bare));
}

NetworkSnapshot officeSnapshot() {
    return NetworkSnapshot{{"corp.example.com"}, "192.168.1.1", {"bridge", "ethernet_or_wifi", "vpn"},
                           "eth0", std::nullopt, true};
}

TEST(NetworkMatcher, StaticRuleTests) {
    struct Case {
        const char* what;
        NetworkRule rule;
        bool holds;
    };
    auto rule = [](auto set) {
        NetworkRule r;
        set(r);
        return r;
    };
    // An empty rule holds. WiFi and Ethernet both stand for ethernet_or_wifi. Search domains
    // compare without case. Gateways compare as exact text, so leading zeros fail. An SSID rule
    // fails while no SSID is known. staticMatch ignores host rules.
    const Case cases[] = {
        {"an empty rule holds", NetworkRule{}, true},
        {"WiFi is ethernet_or_wifi", rule([](NetworkRule& r) { r.interfaceType = "WiFi"; }), true},
        {"Ethernet is ethernet_or_wifi", rule([](NetworkRule& r) { r.interfaceType = "Ethernet"; }), true},
        {"VPN", rule([](NetworkRule& r) { r.interfaceType = "VPN"; }), true},
        {"Bridge", rule([](NetworkRule& r) { r.interfaceType = "Bridge"; }), true},
        {"a kind not in use", rule([](NetworkRule& r) { r.interfaceType = "other"; }), false},
        {"a search domain in capitals", rule([](NetworkRule& r) { r.dnsSearchDomain = "CORP.Example.COM"; }), true},
        {"an unknown search domain", rule([](NetworkRule& r) { r.dnsSearchDomain = "example.com"; }), false},
        {"the gateway", rule([](NetworkRule& r) { r.defaultGateway = "192.168.1.1"; }), true},
        {"a gateway with leading zeros", rule([](NetworkRule& r) { r.defaultGateway = "192.168.001.001"; }), false},
        {"an ssid while none is known", rule([](NetworkRule& r) { r.ssid = "Office"; }), false},
        {"a host rule is not tested here", rule([](NetworkRule& r) { r.hostReachable = "unreachable.invalid"; }), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NetworkMatcher::staticMatch(c.rule, officeSnapshot()), c.holds);
    }
    NetworkSnapshot withSsid = officeSnapshot();
    withSsid.ssid = "Office";
    EXPECT_TRUE(NetworkMatcher::staticMatch(rule([](NetworkRule& r) { r.ssid = "Office"; }), withSsid));
    // SSIDs compare case-sensitively.
    EXPECT_FALSE(NetworkMatcher::staticMatch(rule([](NetworkRule& r) { r.ssid = "office"; }), withSsid));
}

TEST(NetworkMatcher, EmptyRuleListsNeverMatch) {
    // An empty rule list is false under both flags, unlike an empty all among conditions.
    EXPECT_FALSE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{}, true}, officeSnapshot())));
    EXPECT_FALSE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{}, false}, officeSnapshot())));
}

// In these calls a true flag needs every rule and a false flag any rule. The host is tried only
// when the static rules leave the answer open. The first three calls settle without it, so nothing
// is queued; the last two each connect once.
TEST(NetworkMatcher, HostTestsRunOnlyWhileTheAnswerIsOpen) {
    Listener listener;
    NetworkRule holds;
    holds.dnsSearchDomain = "corp.example.com";
    NetworkRule fails;
    fails.ssid = "Elsewhere";
    NetworkRule host;
    host.hostReachable = "127.0.0.1";
    host.port = listener.port();

    EXPECT_TRUE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{holds, host}, false}, officeSnapshot())));
    EXPECT_FALSE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{fails, host}, true}, officeSnapshot())));
    // A host rule whose own static test fails does not connect either.
    NetworkRule hostElsewhere = host;
    hostElsewhere.ssid = "Elsewhere";
    EXPECT_FALSE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{hostElsewhere}, true}, officeSnapshot())));
    EXPECT_EQ(listener.pendingConnections(), 0);

    EXPECT_TRUE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{fails, host}, false}, officeSnapshot())));
    EXPECT_TRUE(runAwaitable(NetworkMatcher::matches(NetworkMatch{{holds, host}, true}, officeSnapshot())));
    EXPECT_EQ(listener.pendingConnections(), 2);
}

TEST(NetworkMatcher, TcpReachability) {
    Listener listener;
    struct Case {
        const char* what;
        std::string host;
        std::int64_t port;
        bool reachable;
    };
    // Without an expected status, reachability is a plain TCP connect. A negative port acts as
    // port 0, and neither can succeed.
    const Case cases[] = {
        {"a local listener", "127.0.0.1", listener.port(), true},
        {"a local listener by name", "localhost", listener.port(), true},
        {"a closed port", "127.0.0.1", closedPort(), false},
        {"port zero", "127.0.0.1", 0, false},
        {"a negative port is port zero", "127.0.0.1", -5, false},
        {"a name that does not resolve", "no-such-host.invalid", 443, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runAwaitable(NetworkMatcher::reachable(c.host, c.port, std::nullopt)), c.reachable);
    }
}

TEST(NetworkMatcher, ADroppingPortFailsAtTheLimit) {
    // A zero backlog plus a filled queue leaves the connect unanswered until the timeout.
    Listener listener(0);
    listener.fillQueue();
    // The production limit of 5 seconds: this test waits for it once.
    EXPECT_FALSE(runAwaitable(NetworkMatcher::reachable("127.0.0.1", listener.port(), std::nullopt)));
}

// The shared test HTTPS server with a throw-away certificate for 127.0.0.1;
// `root` is the route that "/" answers with.
class HttpsServer {
public:
    // Any failed setup step returns early and leaves the pid or the port unset, so running() is
    // false and the tests stop at their ASSERT.
    HttpsServer(const TempTree& tree, const std::string& root) {
        cert_ = tree.path("cert.pem");
        const std::string key = tree.path("key.pem");
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 "
                                 "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                                 key + "' -out '" + cert_ + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes into the pipe, which is how its port reaches the test.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // Its stderr must not keep the test's output pipe open after a crash.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string script = std::string(TALLOWICK_FIXTURES) + "/media/https_server.py";
        // Arguments: the directory to serve, the certificate, the key, and the route that "/"
        // answers with.
        std::vector<std::string> args = {"/usr/bin/python3", script, tree.path(""), cert_, key, root};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char line[32] = {};
        std::size_t used = 0;
        // Reads one byte at a time until a newline, end of input, or 31 bytes, leaving room for
        // the terminating zero. For example, "43817\n" gives port 43817, while an empty line gives
        // 0.
        while (used < sizeof line - 1) {
            ssize_t n = ::read(fds[0], line + used, 1);
            if (n <= 0 || line[used] == '\n') break;
            ++used;
        }
        ::close(fds[0]);
        port_ = std::atoi(line);
    }
    ~HttpsServer() {
        // Only a spawned child is killed, and it is reaped so no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    ReachabilityOptions options() const {
        ReachabilityOptions options;
        // The throw-away certificate acts as the sole certificate authority the matcher trusts.
        options.caFile = cert_;
        return options;
    }

private:
    std::string cert_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The HEAD answer must carry exactly the expected status. An untrusted certificate, a closed port,
// a host that makes no valid URL, a port above 65535, or a missing helper program all give false.
TEST(NetworkMatcher, HttpsHeadAnswersWithTheExpectedStatusOnly) {
    TempTree tree;
    HttpsServer server(tree, "/status/204");
    ASSERT_TRUE(server.running());
    auto head = [&](const std::string& host, std::int64_t port, std::int64_t status, ReachabilityOptions options) {
        return runAwaitable(NetworkMatcher::reachable(host, port, status, options));
    };
    EXPECT_TRUE(head("127.0.0.1", server.port(), 204, server.options()));
    EXPECT_FALSE(head("127.0.0.1", server.port(), 200, server.options()));
    // Without the test's certificate authority the certificate is not trusted.
    EXPECT_FALSE(head("127.0.0.1", server.port(), 204, ReachabilityOptions{}));
    EXPECT_FALSE(head("127.0.0.1", closedPort(), 204, server.options()));
    EXPECT_FALSE(head("bad host", server.port(), 204, server.options()));  // no valid URL
    EXPECT_FALSE(head("127.0.0.1", 70000, 204, server.options()));
    // Without the program that makes the request there is no answer.
    ReachabilityOptions helperless = server.options();
    helperless.helper = tree.path("nowhere/tallowick-https");
    EXPECT_FALSE(head("127.0.0.1", server.port(), 204, helperless));
}

// A redirect to an https route is followed to its 204. A redirect to plain http is not followed,
// so the check fails whether 302 or 200 is expected.
TEST(NetworkMatcher, HttpsRedirectsAreFollowedOverHttpsOnly) {
    TempTree tree;
    HttpsServer secure(tree, "/redirect?to=/status/204");
    ASSERT_TRUE(secure.running());
    EXPECT_TRUE(runAwaitable(NetworkMatcher::reachable("127.0.0.1", secure.port(), 204, secure.options())));

    TempTree other;
    HttpsServer downgrade(other, "/redirect?to=http://127.0.0.1:{port}/");
    ASSERT_TRUE(downgrade.running());
    EXPECT_FALSE(runAwaitable(NetworkMatcher::reachable("127.0.0.1", downgrade.port(), 302, downgrade.options())));
    EXPECT_FALSE(runAwaitable(NetworkMatcher::reachable("127.0.0.1", downgrade.port(), 200, downgrade.options())));
}

} // namespace
} // namespace tallowick
