#include "TallowickKit/IPC/Listener.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowick {
namespace {

using testing::LoopThread;
using testing::TempDirectory;
using testing::waitFor;

// Leaves a socket file behind, as a crashed server does.
void leaveStaleSocket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

template <typename F>
std::string listenerError(F&& f) {
    try {
        f();
    } catch (const ListenerError& error) {
        return error.what();
    }
    return "";
}

class ListenerTest : public ::testing::Test {
protected:
    TempDirectory dir;
    std::filesystem::path socketPath = dir.path() / "service.sock";
    LoopThread loop;
};

TEST_F(ListenerTest, AStaleSocketFileIsReplacedAndTheNewOneIsWorldConnectable) {
    leaveStaleSocket(socketPath);
    Listener listener(loop.executor(), socketPath);
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(ListenerTest, ASecondServerOnTheSamePathIsRefusedAndTheFirstKeepsItsSocket) {
    Listener first(loop.executor(), socketPath);
    std::promise<void> accepted;
    first.start([&](std::shared_ptr<Connection> c) {
        c->close();
        accepted.set_value();
    });
    EXPECT_EQ(listenerError([&] { Listener second(loop.executor(), socketPath); }),
              "Cannot listen on " + socketPath.string() + ": another server is listening");
    auto connection = Connection::connect(loop.executor(), socketPath.string());
    connection->start({});
    connection->send("{}", [](SendResult) {});
    auto future = accepted.get_future();
    waitFor(future);
    connection->close();
}

TEST_F(ListenerTest, AFileThatIsNotASocketIsNeverRemoved) {
    std::ofstream(socketPath) << "keep me";
    EXPECT_EQ(listenerError([&] { Listener listener(loop.executor(), socketPath); }),
              "Cannot listen on " + socketPath.string() + ": a file that is not a socket is in the way");
    EXPECT_TRUE(std::filesystem::is_regular_file(socketPath));
}

TEST_F(ListenerTest, APathTooLongForASocketAddressIsRefused) {
    const std::filesystem::path longPath = dir.path() / std::string(120, 'a');
    EXPECT_NE(listenerError([&] { Listener listener(loop.executor(), longPath); }).find("File name too long"),
              std::string::npos);
}

TEST_F(ListenerTest, StoppingRemovesTheSocketFile) {
    {
        Listener listener(loop.executor(), socketPath);
        EXPECT_TRUE(std::filesystem::exists(socketPath));
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(ListenerTest, APeerThatIsNotATrustedProgramIsDisconnected) {
    // The test program is not an installed Tallowick program.
    Listener listener(loop.executor(), socketPath, ListenerOptions{.trustedPrograms = TrustedPrograms({})});
    std::promise<std::string> refused;
    listener.start([](std::shared_ptr<Connection>) { ADD_FAILURE() << "accepted an untrusted peer"; },
                   [&](const std::string& reason) { refused.set_value(reason); });
    auto connection = Connection::connect(loop.executor(), socketPath.string());
    connection->start({});
    auto reply = connection->send("{}", asio::use_future);
    auto reason = refused.get_future();
    EXPECT_NE(waitFor(reason).find("is not an installed Tallowick program"), std::string::npos);
    SendResult result = waitFor(reply);
    EXPECT_FALSE(result.reply);
}

} // namespace
} // namespace tallowick
