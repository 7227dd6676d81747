/*
 * Loads the daemon's socket from forked child processes that act as other users. Depending on the
 * test, they hold connections open, flood them with requests, or greet them, while the parent only
 * counts. Each class forks in its constructor. The child takes the user's ids, or in UsersHolding
 * only swaps its effective uid, then connects, does its part and writes one byte per event into a
 * pipe. The parent keeps the pipe's read end non-blocking, and the counting methods drain it and
 * add to running totals, so they can be called again and again while the children run. Destructors
 * kill each child with SIGKILL and reap it.
 */
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Frame.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowick::test {

namespace {

sockaddr_un addressOf(const std::filesystem::path& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct was zeroed and strncpy copies one byte short of sun_path, so a path that is too
    // long gets cut off but stays terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return address;
}

// In the child, which makes raw system calls only (the parent has threads).
// It ends with its parent, even one that ends without cleaning up; asked
// after the switch, which clears that wish.
void becomeUser(unsigned uid, pid_t parent)
{
    // Groups and gid are set before the uid, because a process whose uid is no longer root can no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
    // If getppid has changed, the parent died before the death signal took effect, so the child
    // ends here instead of living on.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(2);
}

int connectTo(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // end() discards the exit status, so a child that exits here shows up only as reports that
    // never come.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(3);
    return fd;
}

void end(pid_t pid)
{
    // Only positive pids are signalled, since kill with 0 or -1 would reach the whole process
    // group or every process.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace

std::string manualWorkflowsDocument(int count)
{
    // Commas go only between entries. For count 2 the list holds w0 and w1, each tied to dialog d
    // with a manual trigger.
    std::string json = R"({"Dialogs":[{"ID":"d","Title":"Hello"}],"Workflows":[)";
    for (int i = 0; i < count; ++i)
        json += std::string(i ? "," : "") + R"({"ID":"w)" + std::to_string(i) +
                R"(","DialogID":"d","Triggers":["manual"]})";
    return json + "]}";
}

std::string unfinishedFrame(std::size_t bytes, std::size_t announced)
{
    std::string start;
    // The header announces `announced` payload bytes but only `bytes` follow. With bytes <
    // announced, the daemon keeps waiting for the rest of the frame.
    appendFrameHeader(start, FrameKind::request, 1, announced);
    start.append(bytes, 'x');
    return start;
}

RequestingClients::RequestingClients(const std::filesystem::path& socket, unsigned uid, int connections,
                                     const std::string& requests, Afterwards afterwards)
    : connections_(connections)
{
    const sockaddr_un address = addressOf(socket);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const pid_t parent = ::getpid();
    // The child sends one 's' per connection once it is finished with it. done() counts those
    // bytes.
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(report[0]);
        becomeUser(uid, parent);
        for (int i = 0; i < connections; ++i) {
            const int fd = connectTo(address);
            const char* next = requests.data();
            std::size_t left = requests.size();
            while (left > 0) {
                // MSG_DONTWAIT makes a full socket end the sending instead of blocking the child.
                // MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE.
                const ssize_t n = ::send(fd, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
                // The socket is full, or the daemon cut it off: that is all
                // it takes.
                if (n <= 0)
                    break;
                next += n;
                left -= static_cast<std::size_t>(n);
            }
            if (afterwards == Afterwards::hangsUp)
                ::close(fd);
            else if (afterwards == Afterwards::shutsItsReadSide)
                ::shutdown(fd, SHUT_RD);
            if (::write(report[1], "s", 1) != 1)
                ::_exit(4);
        }
        // The child then sleeps until the destructor kills it, so every connection it did not hang
        // up stays open.
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    // The parent keeps only the read end, made non-blocking so that done() drains without waiting.
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
}

RequestingClients::~RequestingClients()
{
    end(pid_);
    ::close(report_);
}

bool RequestingClients::done()
{
    char bytes[256];
    ssize_t n = 0;
    // read ends the loop with -1 and EAGAIN once the pipe is empty, or with 0 after the child has
    // gone. done_ keeps the total across calls.
    while ((n = ::read(report_, bytes, sizeof bytes)) > 0)
        done_ += static_cast<int>(n);
    return done_ >= connections_;
}

namespace {

// Reads one frame's payload into `payload` (up to its size); its length,
// or -1 when the connection ends first. Raw calls only.
long readFrame(int fd, char* payload, std::size_t size)
{
    unsigned char header[13];
    std::size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n <= 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }
    // The first four header bytes are read as a big-endian count, and the payload length is that
    // count minus 9. For example, bytes 00 00 00 19 give 25 - 9 = 16.
    const std::size_t length = (std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                                std::size_t{header[2]} << 8 | header[3]) - 9;
    std::size_t kept = 0;
    // The whole payload is taken off the socket even when it is larger than `size`, so nothing is
    // left over for the next read. Only the first `size` bytes are kept and counted: a 600-byte
    // payload read into 512 returns 512.
    for (std::size_t left = length; left > 0;) {
        char scratch[4096];
        const ssize_t n = ::read(fd, scratch, std::min(left, sizeof scratch));
        if (n <= 0)
            return -1;
        const std::size_t copy = std::min(static_cast<std::size_t>(n), size - kept);
        std::memcpy(payload + kept, scratch, copy);
        kept += copy;
        left -= static_cast<std::size_t>(n);
    }
    return static_cast<long>(kept);
}

// A plain byte search over `size` bytes, since the answer is not zero-terminated. A negative size
// finds nothing.
bool contains(const char* text, long size, const char* part)
{
    const std::size_t length = std::strlen(part);
    for (long i = 0; i + static_cast<long>(length) <= size; ++i)
        if (std::memcmp(text + i, part, length) == 0)
            return true;
    return false;
}

} // namespace

HelloingUsers::HelloingUsers(const std::filesystem::path& socket, unsigned firstUID, int users, int connections,
                             const std::string& hello)
{
    const sockaddr_un address = addressOf(socket);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const pid_t parent = ::getpid();
    for (int user = 0; user < users; ++user) {
        // Each user gets a child with uid firstUID + user. The parent records each pid and goes
        // on, while the child never returns to the loop because it ends with _exit(0).
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid > 0) {
            pids_.push_back(pid);
            continue;
        }
        ::close(report[0]);
        becomeUser(firstUID + static_cast<unsigned>(user), parent);
        for (int i = 0; i < connections; ++i) {
            const int fd = connectTo(address);
            char answer[512];
            long size = -1;
            // If the hello does not go out in one whole send, size stays -1 and the connection
            // reports 'x'.
            if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()))
                size = readFrame(fd, answer, sizeof answer);
            // helloAck is checked first, so a reply that contains both words counts as
            // acknowledged.
            const char* kind = size < 0                                 ? "x"
                               : contains(answer, size, "\"helloAck\"") ? "a"
                               : contains(answer, size, "\"error\"")             ? "r"
                                                                                 : "x";
            ::close(fd);
            if (::write(report[1], kind, 1) != 1)
                ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
}

HelloingUsers::~HelloingUsers()
{
    for (const pid_t pid : pids_)
        end(pid);
    ::close(report_);
}

HelloingUsers::Answers HelloingUsers::answers()
{
    char bytes[256];
    ssize_t n = 0;
    // Each byte is one connection's result, added to totals kept across calls.
    while ((n = ::read(report_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == 'a')
                ++answers_.acknowledged;
            else if (bytes[i] == 'r')
                ++answers_.refused;
            else
                ++answers_.other;
        }
    }
    return answers_;
}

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
            // poll waits with no timeout; on an error such as an interrupt it simply waits again.
            if (::poll(sockets.data(), sockets.size(), -1) < 0)
                continue;
            // A refusal, or the end of the connection: either way it is gone.
            for (pollfd& entry : sockets) {
                if (entry.fd < 0 || entry.revents == 0)
                    continue;
                ::close(entry.fd);
                // poll skips negative descriptors, so each socket is closed and reported at most
                // once.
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

namespace {

// Makes `uid` the effective uid of this process (single-threaded: a forked
// child), keeping root as its real and saved uid so that it can come back;
// a connect made meanwhile is recorded as that user's. A change of the
// effective uid clears the wish to end with the parent, so it is asked
// again on the way back.
void actAs(unsigned uid, pid_t parent)
{
    // Only the effective uid changes. Real and saved uid stay root, which is what allows actAs(0)
    // afterwards.
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0)
        ::_exit(2);
    if (uid == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
        ::_exit(2);
}

void setTimeout(int fd, int option, int seconds)
{
    const timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

void tell(int report, char event)
{
    if (::write(report, &event, 1) != 1)
        ::_exit(4);
}

char kindOfAnswer(const char* answer, long size)
{
    // 'u' means no frame came, or the frame was neither a helloAck nor an error.
    if (size < 0)
        return 'u';
    if (contains(answer, size, "\"helloAck\""))
        return 'a';
    return contains(answer, size, "\"error\"") ? 'r' : 'u';
}

// A pipe whose reader is the parent, read without waiting, large enough
// for one event of each of many thousand connections.
void reportPipe(int (&report)[2])
{
    // The raised pipe size lets children report many events before the parent reads any.
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    ::fcntl(report[1], F_SETPIPE_SZ, 1 << 20);
}

} // namespace

UsersHolding::UsersHolding(const std::filesystem::path& socket, unsigned firstUID, int users, int connections,
                           const std::string& greeting, const std::string& rest)
    : expected_(users * connections), greets_(!greeting.empty())
{
    const sockaddr_un address = addressOf(socket);
    int report[2];
    reportPipe(report);
    // There are at most 16 worker processes, and users are dealt round robin: worker w takes users
    // w, w+16, w+32 and so on. With 40 users, workers 0–7 take 3 users each and workers 8–15 take
    // 2.
    const int workers = std::min(users, 16);
    // Made before the fork: the children allocate nothing.
    const auto most = static_cast<std::size_t>((users + workers - 1) / workers * connections);
    std::vector<pollfd> sockets(most, pollfd{-1, 0, 0});
    std::vector<std::size_t> sent(most, 0);
    const pid_t parent = ::getpid();
    for (int worker = 0; worker < workers; ++worker) {
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid > 0) {
            pids_.push_back(pid);
            continue;
        }
        ::close(report[0]);
        // The death signal does not survive the fork, so the child first asks for it through
        // actAs(0).
        actAs(0, parent);
        std::size_t count = 0;
        for (int user = worker; user < users; user += workers) {
            const std::size_t first = count;
            actAs(firstUID + static_cast<unsigned>(user), parent);
            for (int i = 0; i < connections; ++i) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // A listener that takes nobody leaves the connect waiting.
                setTimeout(fd, SO_SNDTIMEO, 10);
                // If socket() failed, fd is -1: connect is skipped and the attempt reports 'f'.
                if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    fd = -1;
                }
                tell(report[1], fd < 0 ? 'f' : 'o');
                sockets[count++].fd = fd;
            }
            // Coming back to root is needed before the next user, because with a non-root
            // effective uid the process may only return to its real or saved uid.
            actAs(0, parent);
            if (greeting.empty())
                continue;
            // All of the user's greetings go out before their answers are read.
            for (std::size_t i = first; i < count; ++i) {
                const int fd = sockets[i].fd;
                // A greeting that does not go out whole closes the connection and reports both 'u'
                // and 'd'.
                if (fd >= 0 && ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
                                   static_cast<ssize_t>(greeting.size())) {
                    ::close(fd);
                    sockets[i].fd = -1;
                    tell(report[1], 'u');
                    tell(report[1], 'd');
                }
            }
            for (std::size_t i = first; i < count; ++i) {
                const int fd = sockets[i].fd;
                if (fd < 0)
                    continue;
                // The read timeout bounds the wait for each answer. When it runs out, readFrame
                // gives -1, which reports 'u' and then 'd'.
                setTimeout(fd, SO_RCVTIMEO, 30);
                char answer[512];
                const long size = readFrame(fd, answer, sizeof answer);
                tell(report[1], kindOfAnswer(answer, size));
                if (size < 0) {
                    ::close(fd);
                    sockets[i].fd = -1;
                    tell(report[1], 'd');
                }
            }
        }
        // From here on the sockets are non-blocking, so one slow socket cannot stall the loop over
        // the others.
        for (std::size_t i = 0; i < count; ++i)
            if (sockets[i].fd >= 0)
                ::fcntl(sockets[i].fd, F_SETFL, O_NONBLOCK);
        // Holds them: sends what is left of `rest`, and notices the end of
        // each (anything the daemon sends meanwhile is read and let go).
        for (;;) {
            for (std::size_t i = 0; i < count; ++i)
                sockets[i].events = static_cast<short>(POLLIN | (sent[i] < rest.size() ? POLLOUT : 0));
            if (::poll(sockets.data(), count, -1) < 0)
                continue;
            for (std::size_t i = 0; i < count; ++i) {
                pollfd& entry = sockets[i];
                if (entry.fd < 0 || entry.revents == 0)
                    continue;
                bool gone = false;
                if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
                    char scratch[4096];
                    const ssize_t n = ::recv(entry.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    // 0 means the daemon closed the connection; EAGAIN means there was nothing to
                    // read and the connection is still open.
                    gone = n == 0 || (n < 0 && errno != EAGAIN);
                }
                if (!gone && (entry.revents & POLLOUT)) {
                    // Each turn sends at most 1 MiB, so one socket cannot take over a turn of the
                    // loop.
                    const std::size_t chunk = std::min<std::size_t>(rest.size() - sent[i], 1 << 20);
                    const ssize_t n = ::send(entry.fd, rest.data() + sent[i], chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        sent[i] += static_cast<std::size_t>(n);
                        // 's' goes out once per socket, when the last byte of `rest` has left.
                        if (sent[i] == rest.size())
                            tell(report[1], 's');
                    }
                    // EAGAIN only means the socket is full; any other error ends the connection.
                    gone = n < 0 && errno != EAGAIN;
                }
                if (gone) {
                    ::close(entry.fd);
                    entry.fd = -1;
                    tell(report[1], 'd');
                }
            }
        }
    }
    ::close(report[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
}

UsersHolding::~UsersHolding()
{
    for (const pid_t pid : pids_)
        end(pid);
    ::close(report_);
}

UsersHolding::Counts UsersHolding::counts()
{
    char bytes[4096];
    ssize_t n = 0;
    while ((n = ::read(report_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            switch (bytes[i]) {
            case 'o': ++counts_.opened; break;
            case 'f': ++counts_.unconnected; break;
            case 'a': ++counts_.acknowledged; break;
            case 'r': ++counts_.refused; break;
            case 'u': ++counts_.unanswered; break;
            case 's': ++counts_.sentWhole; break;
            // Every other byte, in practice 'd', counts as a dropped connection.
            default: ++counts_.dropped; break;
            }
        }
    }
    return counts_;
}

bool UsersHolding::settled()
{
    const Counts now = counts();
    // Settled once every connection attempt has reported and, when there is a greeting, greeted()
    // has caught up with opened.
    return now.opened + now.unconnected == expected_ && (!greets_ || now.greeted() == now.opened);
}

RepeatingClients::RepeatingClients(const std::filesystem::path& socket, unsigned uid, int connections,
                                   const std::string& request, int seconds)
{
    const sockaddr_un address = addressOf(socket);
    int report[2];
    reportPipe(report);
    const pid_t parent = ::getpid();
    // There is one child per connection, and all of them act as `uid`.
    for (int i = 0; i < connections; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid > 0) {
            pids_.push_back(pid);
            continue;
        }
        ::close(report[0]);
        becomeUser(uid, parent);
        const int fd = connectTo(address);
        // The read timeout is five seconds longer than the run, so a daemon that stops answering
        // ends the loop shortly after the run should have ended.
        setTimeout(fd, SO_RCVTIMEO, seconds + 5);
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        // Only tv_sec is compared. With seconds = 3 and a start at 10.9 s, the loop stops at 13.0
        // s, after 2.1 s, so a run lasts between seconds − 1 and seconds.
        for (now = start; now.tv_sec - start.tv_sec < seconds; ::clock_gettime(CLOCK_MONOTONIC, &now)) {
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                break;
            char answer[512];
            const long size = readFrame(fd, answer, sizeof answer);
            if (size < 0)
                break;
            const char kind = kindOfAnswer(answer, size);
            // A reply that is neither acknowledged nor refused reports 'x' and counts as other.
            tell(report[1], kind == 'u' ? 'x' : kind);
        }
        // A child that gets this far reports one 'e', however its loop stopped. A child that exits
        // earlier inside becomeUser or connectTo reports none.
        tell(report[1], 'e');
        ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
}

RepeatingClients::~RepeatingClients()
{
    for (const pid_t pid : pids_)
        end(pid);
    ::close(report_);
}

HelloingUsers::Answers RepeatingClients::answers()
{
    char bytes[4096];
    ssize_t n = 0;
    while ((n = ::read(report_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            // Any byte other than 'a', 'r' or 'x' is an 'e', so it counts as a child that ended.
            if (bytes[i] == 'a')
                ++answers_.acknowledged;
            else if (bytes[i] == 'r')
                ++answers_.refused;
            else if (bytes[i] == 'x')
                ++answers_.other;
            else
                ++ended_;
        }
    }
    return answers_;
}

bool RepeatingClients::done()
{
    answers();
    // Done once every child has reported its 'e'.
    return ended_ == static_cast<int>(pids_.size());
}

} // namespace tallowick::test
