#pragma once

// A stand-in daemon for tests of the daemon's clients: a real socket server
// on a path of the test's choosing that speaks the daemon protocol. A
// responder decides each reply; it may also hold a request unanswered until
// the test releases it, to show that a client keeps working meanwhile. The
// server can be stopped and started again on the same path, like a daemon
// that goes away and comes back.

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Listener.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::test {

class StandInServer {
public:
    // The reply to one request; none holds the request until release().
    using Responder = std::function<std::optional<DaemonResponse>(const DaemonRequest&)>;

    // Serves nothing until start().
    explicit StandInServer(std::filesystem::path socketPath);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // Listens and answers with `responder` (a later call replaces it).
    void start(Responder responder);
    // Closes the socket and every connection, as a daemon that exits does.
    void stop();

    // Answers every held request with `reply`; returns how many there were.
    std::size_t release(const DaemonResponse& reply);
    // Waits (up to 30 s) until at least `count` requests are held.
    bool waitForHeld(std::size_t count);

    // Every request read so far, in order.
    std::vector<DaemonRequest> received();
    // How many requests of this kind were read.
    template <class Kind>
    std::size_t count() {
        std::size_t n = 0;
        for (const DaemonRequest& request : received())
            n += request.as<Kind>() != nullptr;
        return n;
    }

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Answers ping, status and doctor the way a healthy daemon would.
    static Responder healthyDaemon(std::string version, std::vector<WorkflowStatusInfo> workflows,
                                   std::vector<DoctorCheck> checks);

private:
    void handle(std::string bytes, Reply reply);

    std::filesystem::path socketPath_;
    tallowick::testing::LoopThread loop_;
    std::unique_ptr<Listener> listener_;
    std::mutex mutex_;
    std::condition_variable heldChanged_;
    Responder responder_;
    std::vector<DaemonRequest> received_;
    std::vector<Reply> held_;
    std::vector<std::weak_ptr<Connection>> connections_;
};

} // namespace tallowick::test
