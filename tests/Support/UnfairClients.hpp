#pragma once

// Clients of the daemon's socket that do not play fair, as processes of
// another user (the test or benchmark runs as root): the daemon sees their
// uid as the kernel records it. Each is killed with its object.
//
//     RequestingClients nobody(daemon.socketPath(), 65534, 1, requests);
//     IdleConnections crowd(daemon.socketPath(), 200000, 64);
//     waitUntil([&] { return crowd.dropped() == 10; });

#include "Support/Accounting.hpp"

#include "TallowickKit/IPC/Frame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

// A configuration document (JSON) of `count` workflows on one dialog, each
// triggered by hand: what makes `status` replies large.
std::string manualWorkflowsDocument(int count);

// The start of a request frame announcing a payload of `announced` bytes
// (the most a frame may carry, unless said), and `bytes` of it: a frame
// that never ends.
std::string unfinishedFrame(std::size_t bytes, std::size_t announced = maxFramePayload);

// What a client does once it has sent its requests.
enum class Afterwards {
    // Holds its connections open and reads nothing.
    holds,
    // Closes them.
    hangsUp,
    // Shuts their read side (the daemon's writes to it fail) and holds them.
    shutsItsReadSide,
};

// `connections` connections of `uid`; each sends as much of `requests`
// (framed bytes) as its socket takes without waiting, reads nothing, then
// does as `afterwards` says. Killed with its object.
class RequestingClients {
public:
    RequestingClients(const std::filesystem::path& socket, unsigned uid, int connections, const std::string& requests,
                      Afterwards afterwards = Afterwards::holds);
    ~RequestingClients();
    RequestingClients(const RequestingClients&) = delete;
    RequestingClients& operator=(const RequestingClients&) = delete;

    // Whether every connection has sent what it could and done as told.
    bool done();

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int connections_ = 0;
    int done_ = 0;
};

// Users `firstUID`, `firstUID` + 1, ... (`users` of them) each open
// `connections` connections and send an agent's hello (`hello`, framed)
// on each, read the answer and close. Counted: hellos acknowledged,
// refused, and those that got neither.
class HelloingUsers {
public:
    HelloingUsers(const std::filesystem::path& socket, unsigned firstUID, int users, int connections,
                  const std::string& hello);
    ~HelloingUsers();
    HelloingUsers(const HelloingUsers&) = delete;
    HelloingUsers& operator=(const HelloingUsers&) = delete;

    struct Answers {
        int acknowledged = 0;
        int refused = 0;
        int other = 0;
        int total() const { return acknowledged + refused + other; }
    };
    Answers answers();

private:
    std::vector<pid_t> pids_;
    int report_ = -1;
    Answers answers_;
};

// `count` connections of `uid` that send nothing; each one the daemon
// refuses or closes is counted.
class IdleConnections {
public:
    IdleConnections(const std::filesystem::path& socket, unsigned uid, int count);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Connections refused or closed so far.
    std::size_t dropped();

private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::size_t dropped_ = 0;
};

// Users `firstUID`, `firstUID` + 1, ... (`users` of them) each open
// `connections` connections, from a few processes that take each user's
// uid as their effective uid for its connects (the daemon reads the
// kernel's record of the connect, as for a process of that user): many
// thousands of users cost a handful of processes. On each connection
// `greeting` (framed; none when empty) is sent and its reply read, then
// `rest` is sent as fast as the daemon takes it (the start of a frame that
// never ends, say), and the connection is held. Killed with its object.
class UsersHolding {
public:
    UsersHolding(const std::filesystem::path& socket, unsigned firstUID, int users, int connections,
                 const std::string& greeting = {}, const std::string& rest = {});
    ~UsersHolding();
    UsersHolding(const UsersHolding&) = delete;
    UsersHolding& operator=(const UsersHolding&) = delete;

    struct Counts {
        int opened = 0;
        int unconnected = 0;    // the connect failed, or took over 10 s
        int acknowledged = 0;   // greetings answered with a helloAck
        int refused = 0;        // greetings answered with an error
        int unanswered = 0;     // greetings whose connection ended first
        int dropped = 0;        // connections the daemon refused or ended
        int sentWhole = 0;      // connections that sent all of `rest`
        int greeted() const { return acknowledged + refused + unanswered; }
    };
    Counts counts();
    // Whether every connection has been opened (or failed to) and, with a
    // greeting, had its answer.
    bool settled();

private:
    std::vector<pid_t> pids_;
    int report_ = -1;
    int expected_ = 0;
    bool greets_ = false;
    Counts counts_;
};

// `connections` processes of `uid`, each with one connection on which it
// sends `request` (framed), reads the reply and sends it again, until
// `seconds` have passed. Counted as HelloingUsers counts.
class RepeatingClients {
public:
    RepeatingClients(const std::filesystem::path& socket, unsigned uid, int connections, const std::string& request,
                     int seconds);
    ~RepeatingClients();
    RepeatingClients(const RepeatingClients&) = delete;
    RepeatingClients& operator=(const RepeatingClients&) = delete;

    HelloingUsers::Answers answers();
    // Whether every process has ended (its time is up, or its connection).
    bool done();

private:
    std::vector<pid_t> pids_;
    int report_ = -1;
    int ended_ = 0;
    HelloingUsers::Answers answers_;
};

} // namespace tallowick::test
