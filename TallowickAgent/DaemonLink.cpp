/*
 * Carries daemon connections on one transport thread while handing every callback to the main
 * loop. DaemonLink owns the io_context and its thread, and open() builds a DaemonConnection with a
 * DaemonClient whose request and loss callbacks are posted to the main loop and dropped there once
 * the connection is invalid. send() runs an exchange as a coroutine on the transport thread and
 * posts its result back. invalidate() and ~DaemonLink() both clear the valid flag and handlers and
 * release the client on the transport thread.
 */
#include "TallowickAgent/DaemonLink.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <thread>

namespace tallowick {

DaemonConnection::DaemonConnection(std::weak_ptr<MainLoop> loop, asio::any_io_executor executor)
    : loop_(std::move(loop)), executor_(std::move(executor)) {}

void DaemonConnection::post(std::function<void()> task) {
    // With the loop gone the task is dropped, so a pending send's `done` never runs.
    if (auto loop = loop_.lock())
        loop->post(std::move(task));
}

DaemonConnection::~DaemonConnection() = default;

void DaemonConnection::send(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done) {
    auto self = shared_from_this();
    auto finish = [self, done = std::move(done)](std::optional<DaemonResponse> response) mutable {
        self->post([self, done = std::move(done), response = std::move(response)]() mutable {
            // valid_ is read on the main thread at delivery, so a reply that arrives after
            // invalidate() still reports none.
            done(self->valid_ ? std::move(response) : std::nullopt);
        });
    };
    // After invalidate() or ~DaemonLink() client_ is null, so this answers none without touching
    // the transport.
    if (!valid_ || !client_) {
        finish(std::nullopt);
        return;
    }
    // The exchange holds the client it uses.
    asio::co_spawn(
        executor_,
        [](std::shared_ptr<DaemonClient> client, DaemonRequest request) -> asio::awaitable<std::optional<DaemonResponse>> {
            try {
                auto exchange = client->send(std::move(request));
                DaemonResponse response = co_await std::move(exchange);
                co_return response;
            } catch (const DaemonClientError&) {
                co_return std::nullopt;
            }
        }(client_, std::move(request)),
        [finish = std::move(finish)](std::exception_ptr error, std::optional<DaemonResponse> response) mutable {
            // Any other exception from the coroutine reaches here as `error` and also yields none.
            finish(error ? std::nullopt : std::move(response));
        });
}

void DaemonConnection::invalidate() {
    // A second call is a no-op.
    if (!valid_)
        return;
    valid_ = false;
    // Dropping the handlers releases whatever they captured, even while posted tasks still hold
    // the connection.
    handlers_ = {};
    // The client is closed on the transport thread, where its sends run.
    asio::post(executor_, [client = std::move(client_)] {});
}

DaemonLink::DaemonLink(std::shared_ptr<MainLoop> loop, Target target)
    : loop_(std::move(loop)), target_(std::move(target)), work_(asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }) {}

DaemonLink::~DaemonLink() {
    std::vector<std::shared_ptr<DaemonClient>> clients;
    for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) {
            connection->valid_ = false;
            connection->handlers_ = {};
            if (connection->client_)
                clients.push_back(std::move(connection->client_));
        }
    }
    // The clients close on the transport thread; what they still had to do
    // ends there, and the thread ends once nothing is left. A user script
    // still running is not waited for long.
    asio::post(io_, [clients = std::move(clients)] {});
    // Without the guard, run() returns once the posted release and the clients' remaining work are
    // done.
    work_.reset();
    // run() returns, and the context counts as stopped, once no work is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Past the two-second wait the context is stopped outright, so join() cannot hang on work
    // still running.
    io_.stop();
    thread_.join();
}

std::shared_ptr<DaemonConnection> DaemonLink::open(DaemonConnection::Handlers handlers) {
    std::shared_ptr<DaemonConnection> connection(new DaemonConnection(loop_, io_.get_executor()));
    // Expired entries are pruned here so the list does not grow with each open().
    std::erase_if(connections_, [](const std::weak_ptr<DaemonConnection>& weak) { return weak.expired(); });
    connections_.push_back(connection);
    connection->handlers_ = std::move(handlers);
    std::weak_ptr<DaemonConnection> weak = connection;
    std::weak_ptr<MainLoop> loop = loop_;

    DaemonClientHandlers clientHandlers;
    clientHandlers.onRequest = [weak, loop](std::string payload, Reply reply) {
        auto shared = std::make_shared<Reply>(std::move(reply));
        // With the loop gone the shared reply is dropped here unanswered by any handler.
        auto mainLoop = loop.lock();
        if (!mainLoop)
            return;
        mainLoop->post([weak, payload = std::move(payload), shared]() mutable {
            auto connection = weak.lock();
            if (!connection || !connection->valid_ || !connection->handlers_.onRequest)
                return;  // the reply answers "agent shutting down" as it goes
            connection->handlers_.onRequest(std::move(payload), std::move(shared));
        });
    };
    clientHandlers.onLost = [weak, loop](const std::string&) {
        auto mainLoop = loop.lock();
        if (!mainLoop)
            return;
        mainLoop->post([weak] {
            auto connection = weak.lock();
            if (!connection || !connection->valid_ || !connection->handlers_.onLost)
                return;
            // A copy is called because the handler may call invalidate(), which clears handlers_
            // and would destroy the function while it runs.
            auto onLost = connection->handlers_.onLost;
            onLost();
        });
    };
    // The payload sent back for a request whose reply is dropped without an answer.
    clientHandlers.lostReplyPayload = XPCCodec::encode(AgentResponse{AgentResponse::Error{"agent shutting down"}});
    // Only an explicit socket path uses the required server UID; otherwise DaemonClient picks its
    // own default target.
    if (target_.socketPath) {
        connection->client_ = std::make_shared<DaemonClient>(io_.get_executor(), *target_.socketPath,
                                                             target_.requiredServerUID, std::move(clientHandlers));
    } else {
        connection->client_ = std::make_shared<DaemonClient>(io_.get_executor(), std::move(clientHandlers));
    }
    return connection;
}

} // namespace tallowick
