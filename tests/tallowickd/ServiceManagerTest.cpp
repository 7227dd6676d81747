// The daemon under systemd's protocols, with systemd's own stand-in for a
// socket unit (systemd-socket-activate): it serves the listening socket it
// is handed instead of binding one, and tells the notify socket it is ready
// once it serves.

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/System/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace tallowick {
namespace {

namespace fs = std::filesystem;

// A datagram socket at `path`, as systemd's notify socket is.
UniqueFd notifySocket(const fs::path& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

std::string received(int fd)
{
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(ServiceManager, TheDaemonServesTheSocketItIsHandedAndSaysWhenItIsReady)
{
    const std::string activate = test::findProgram("systemd-socket-activate");
    if (activate.find('/') == std::string::npos)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    test::TempDirectory folder{"tallowick-socket-unit"};
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const fs::path socket = runtime / "com.copperfen.Tallowick.daemon.dev.sock";
    const UniqueFd notify = notifySocket(folder / "notify");
    ASSERT_TRUE(notify);

    // Development mode, with every folder of the daemon's in the test's.
    const std::vector<std::string> environment{
        "TALLOWICK_DEV=1",
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "XDG_STATE_HOME=" + (folder / "state").string(),
        "XDG_CACHE_HOME=" + (folder / "cache").string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
    };
    std::vector<std::string> arguments{"--listen=" + socket.string(),
                                       "--setenv=NOTIFY_SOCKET=" + (folder / "notify").string()};
    for (const std::string& variable : environment)
        arguments.push_back("--setenv=" + variable);
    arguments.push_back(TALLOWICK_BINARY_DIR "/tallowickd/tallowickd");
    test::BackgroundProcess manager(activate, arguments,
                                    {.extraEnvironment = {}, .showErrors = true, .deathSignal = SIGTERM});
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(socket); })) << "no socket was made";

    // The first client starts the daemon, and is answered by it.
    test::ChildOptions client;
    client.extraEnvironment = environment;
    const test::ChildResult version = test::runCli({"version"}, client);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("\ndaemon "), std::string::npos) << version.out;

    std::string ready;
    ASSERT_TRUE(test::waitUntil([&] {
        ready += received(notify.get());
        return !ready.empty();
    })) << "the daemon never said it was ready";
    EXPECT_EQ(ready, "READY=1");
    // It took the socket over: no lock of its own beside it.
    EXPECT_FALSE(fs::exists(socket.string() + ".lock"));
    EXPECT_EQ(manager.stop(SIGTERM), 0);
}

} // namespace
} // namespace tallowick
