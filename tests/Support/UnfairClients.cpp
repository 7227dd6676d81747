#include "Support/UnfairClients.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowick::test {

namespace {

sockaddr_un addressOf(const std::filesystem::path& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return address;
}

// In the child, which makes raw system calls only (the parent has threads).
// It ends with its parent, even one that ends without cleaning up; asked
// after the switch, which clears that wish.
void becomeUser(unsigned uid, pid_t parent)
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(2);
}

int connectTo(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(3);
    return fd;
}

void end(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace

std::string manualWorkflowsDocument(int count)
{
    std::string json = R"({"Dialogs":[{"ID":"d","Title":"Hello"}],"Workflows":[)";
    for (int i = 0; i < count; ++i)
        json += std::string(i ? "," : "") + R"({"ID":"w)" + std::to_string(i) +
                R"(","DialogID":"d","Triggers":["manual"]})";
    return json + "]}";
}

NeverReadingClient::NeverReadingClient(const std::filesystem::path& socket, unsigned uid, const std::string& requests)
{
    const sockaddr_un address = addressOf(socket);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ != 0)
        return;
    becomeUser(uid, parent);
    const int fd = connectTo(address);
    const char* next = requests.data();
    std::size_t left = requests.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, next, left, MSG_NOSIGNAL);
        // Cut off before all went: wait to be killed all the same.
        if (n <= 0)
            break;
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    for (;;)
        ::pause();
}

NeverReadingClient::~NeverReadingClient() { end(pid_); }

IdleConnections::IdleConnections(const std::filesystem::path& socket, unsigned uid, int count)
{
    const sockaddr_un address = addressOf(socket);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Made before the fork: the child allocates nothing.
    std::vector<pollfd> sockets(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(report[0]);
        becomeUser(uid, parent);
        for (pollfd& entry : sockets)
            entry.fd = connectTo(address);
        for (;;) {
            if (::poll(sockets.data(), sockets.size(), -1) < 0)
                continue;
            // A refusal, or the end of the connection: either way it is gone.
            for (pollfd& entry : sockets) {
                if (entry.fd < 0 || entry.revents == 0)
                    continue;
                ::close(entry.fd);
                entry.fd = -1;
                if (::write(report[1], "d", 1) != 1)
                    ::_exit(4);
            }
        }
    }
    ::close(report[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
}

IdleConnections::~IdleConnections()
{
    end(pid_);
    ::close(report_);
}

std::size_t IdleConnections::dropped()
{
    char bytes[256];
    ssize_t n = 0;
    while ((n = ::read(report_, bytes, sizeof bytes)) > 0)
        dropped_ += static_cast<std::size_t>(n);
    return dropped_;
}

} // namespace tallowick::test
