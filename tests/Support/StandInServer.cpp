/*
 * Serves canned daemon responses on a socket. The listener gives each accepted connection a
 * handler that decodes the request, records it and asks the responder; when the responder gives no
 * answer, the reply is parked until release. mutex_ guards the responder, the connection list, the
 * parked replies and the record of requests, which the event loop's thread and the test's thread
 * share. Connections are held weakly, so stop closes only those still alive.
 */
#include "Support/StandInServer.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/post.hpp>

#include <chrono>
#include <future>

namespace tallowick::test {

StandInServer::StandInServer(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

StandInServer::~StandInServer() {
    stop();
    // stop closes the connections and waits for the loop before the loop itself is stopped.
    loop_.stop();
}

void StandInServer::start(Responder responder) {
    {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    // A second start only replaces the responder; the existing listener keeps serving.
    if (listener_)
        return;
    listener_ = std::make_unique<Listener>(loop_.executor(), socketPath_);
    listener_->start([this](std::shared_ptr<Connection> connection) {
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
        }
        connection->start({[this](std::string bytes, Reply reply) { handle(std::move(bytes), std::move(reply)); },
                           {}, {}});
    });
}

void StandInServer::stop() {
    std::vector<std::weak_ptr<Connection>> connections;
    std::vector<Reply> held;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        // Dropped unanswered below, after the connections are closed, so the
        // clients see the connection end rather than a reply.
        held.swap(held_);
    }
    if (listener_) {
        listener_->stop();
        listener_.reset();
    }
    for (const auto& weak : connections)
        if (auto connection = weak.lock())
            connection->close();
    // Let the loop finish closing before the held replies go.
    std::promise<void> done;
    // The loop runs posted tasks in order, so this one signals only after the close work queued
    // before it has run. The wait is capped at 30 s.
    asio::post(loop_.executor(), [&done] { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(30));
}

void StandInServer::handle(std::string bytes, Reply reply) {
    std::unique_lock lock(mutex_);
    DaemonRequest request = XPCCodec::decode<DaemonRequest>(bytes);
    received_.push_back(request);
    // The responder runs with mutex_ held, so it must not call this server's locking methods.
    std::optional<DaemonResponse> answer = responder_ ? responder_(request) : std::nullopt;
    if (!answer) {
        held_.push_back(std::move(reply));
        heldChanged_.notify_all();
        return;
    }
    // The lock is released before sending, so a send does not hold up other handlers or the test's
    // calls.
    lock.unlock();
    reply.send(XPCCodec::encode(*answer));
}

std::size_t StandInServer::release(const DaemonResponse& reply) {
    std::vector<Reply> held;
    {
        std::lock_guard lock(mutex_);
        // Swapping the list out leaves it empty, so each parked reply is answered only once.
        // Requests parked afterwards wait for the next release.
        held.swap(held_);
    }
    for (Reply& r : held)
        r.send(XPCCodec::encode(reply));
    return held.size();
}

bool StandInServer::waitForHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Woken by handle each time a reply is parked. Returns false if fewer than `count` are parked
    // after 30 s.
    return heldChanged_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= count; });
}

std::vector<DaemonRequest> StandInServer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

StandInServer::Responder StandInServer::healthyDaemon(std::string version, std::vector<WorkflowStatusInfo> workflows,
                                                      std::vector<DoctorCheck> checks) {
    // The arguments are captured by copy. Any other request gets an Error with code 1.
    return [=](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        if (request.as<DaemonRequest::Ping>())
            return DaemonResponse::Pong{1, version};
        if (request.as<DaemonRequest::Status>())
            return DaemonResponse::Status{workflows};
        if (request.as<DaemonRequest::Doctor>())
            return DaemonResponse::Doctor{checks};
        return DaemonResponse::Error{1, "not served here"};
    };
}

} // namespace tallowick::test
