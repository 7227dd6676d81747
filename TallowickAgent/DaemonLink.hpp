#pragma once

// The agent's way to the daemon: one transport thread that carries every
// connection the agent opens, and connections whose every callback (replies,
// the daemon's requests, the loss) is handed to the main thread.
//
//     auto link = std::make_shared<DaemonLink>(mainLoop);
//     auto connection = link->open({.onRequest = ..., .onLost = ...});
//     connection->send(DaemonRequest::Ping{}, [](std::optional<DaemonResponse> response) { ... });
//
// A connection that was invalidated reports nothing more: its late replies
// come back as none and its requests and loss are not delivered.

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tallowick {

class DaemonLink;

class DaemonConnection : public std::enable_shared_from_this<DaemonConnection> {
public:
    struct Handlers {
        // A request of the daemon, on the main thread; answer through the
        // reply (dropping it answers "agent shutting down").
        std::function<void(std::string payload, std::shared_ptr<Reply> reply)> onRequest;
        // The connection could not be made or ended, on the main thread.
        std::function<void()> onLost;
    };

    ~DaemonConnection();

    // Sends one request; `done` runs on the main thread with the daemon's
    // response, or none when there is no answer (the connection failed, the
    // reply did not read, or the connection was invalidated).
    void send(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done);

    // Closes the connection; nothing more is reported. Main thread.
    void invalidate();
    bool valid() const { return valid_; }

private:
    friend class DaemonLink;
    DaemonConnection(std::weak_ptr<MainLoop> loop, asio::any_io_executor executor);
    void post(std::function<void()> task);

    // Weak: posted tasks hold the connection, and the loop holds them.
    std::weak_ptr<MainLoop> loop_;
    asio::any_io_executor executor_;
    Handlers handlers_;
    std::shared_ptr<DaemonClient> client_;
    bool valid_ = true;  // main thread
};

class DaemonLink {
public:
    // Where the daemon listens; by default this installation's socket, with
    // root required outside development mode.
    struct Target {
        std::optional<std::string> socketPath;
        std::optional<uid_t> requiredServerUID;
    };

    explicit DaemonLink(std::shared_ptr<MainLoop> loop, Target target = {});
    // Closes every connection it opened and waits (briefly) for the
    // transport to finish with them; later reports of those connections
    // go nowhere.
    ~DaemonLink();
    DaemonLink(const DaemonLink&) = delete;
    DaemonLink& operator=(const DaemonLink&) = delete;

    // Opens a new connection to the daemon. Main thread.
    std::shared_ptr<DaemonConnection> open(DaemonConnection::Handlers handlers);

    // The transport thread's executor; blocking-free work of the agent
    // (user scripts) runs there too.
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    std::shared_ptr<MainLoop> loop_;
    Target target_;
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::weak_ptr<DaemonConnection>> connections_;
    std::thread thread_;
};

} // namespace tallowick
