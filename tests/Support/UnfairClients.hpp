#pragma once

// Clients of the daemon's socket that do not play fair, as processes of
// another user (the test or benchmark runs as root): the daemon sees their
// uid as the kernel records it. Each is killed with its object.
//
//     NeverReadingClient nobody(daemon.socketPath(), 65534, requests);
//     IdleConnections crowd(daemon.socketPath(), 200000, 64);
//     waitUntil([&] { return crowd.dropped() == 10; });

#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace tallowick::test {

// A configuration document (JSON) of `count` workflows on one dialog, each
// triggered by hand: what makes `status` replies large.
std::string manualWorkflowsDocument(int count);

// Connects as `uid`, sends `requests` (framed bytes) and never reads a
// byte, holding its connection until it is killed.
class NeverReadingClient {
public:
    NeverReadingClient(const std::filesystem::path& socket, unsigned uid, const std::string& requests);
    ~NeverReadingClient();
    NeverReadingClient(const NeverReadingClient&) = delete;
    NeverReadingClient& operator=(const NeverReadingClient&) = delete;

private:
    pid_t pid_ = -1;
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

} // namespace tallowick::test
