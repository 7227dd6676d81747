#include "TallowickAgent/DaemonLink.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace tallowick {

DaemonConnection::DaemonConnection(std::shared_ptr<MainLoop> loop, asio::any_io_executor executor)
    : loop_(std::move(loop)), executor_(std::move(executor)) {}

DaemonConnection::~DaemonConnection() = default;

void DaemonConnection::send(DaemonRequest request, std::function<void(std::optional<DaemonResponse>)> done) {
    auto self = shared_from_this();
    auto finish = [self, done = std::move(done)](std::optional<DaemonResponse> response) mutable {
        self->loop_->post([self, done = std::move(done), response = std::move(response)]() mutable {
            done(self->valid_ ? std::move(response) : std::nullopt);
        });
    };
    if (!valid_) {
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
            finish(error ? std::nullopt : std::move(response));
        });
}

void DaemonConnection::invalidate() {
    if (!valid_)
        return;
    valid_ = false;
    handlers_ = {};
    // The client is closed on the transport thread, where its sends run.
    asio::post(executor_, [client = std::move(client_)] {});
}

DaemonLink::DaemonLink(std::shared_ptr<MainLoop> loop, Target target)
    : loop_(std::move(loop)), target_(std::move(target)), work_(asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }) {}

DaemonLink::~DaemonLink() {
    work_.reset();
    io_.stop();
    thread_.join();
}

std::shared_ptr<DaemonConnection> DaemonLink::open(DaemonConnection::Handlers handlers) {
    std::shared_ptr<DaemonConnection> connection(new DaemonConnection(loop_, io_.get_executor()));
    connection->handlers_ = std::move(handlers);
    std::weak_ptr<DaemonConnection> weak = connection;
    std::shared_ptr<MainLoop> loop = loop_;

    DaemonClientHandlers clientHandlers;
    clientHandlers.onRequest = [weak, loop](std::string payload, Reply reply) {
        auto shared = std::make_shared<Reply>(std::move(reply));
        loop->post([weak, payload = std::move(payload), shared]() mutable {
            auto connection = weak.lock();
            if (!connection || !connection->valid_ || !connection->handlers_.onRequest)
                return;  // the reply answers "agent shutting down" as it goes
            connection->handlers_.onRequest(std::move(payload), std::move(shared));
        });
    };
    clientHandlers.onLost = [weak, loop](const std::string&) {
        loop->post([weak] {
            auto connection = weak.lock();
            if (!connection || !connection->valid_ || !connection->handlers_.onLost)
                return;
            auto onLost = connection->handlers_.onLost;
            onLost();
        });
    };
    clientHandlers.lostReplyPayload = XPCCodec::encode(AgentResponse{AgentResponse::Error{"agent shutting down"}});
    if (target_.socketPath) {
        connection->client_ = std::make_shared<DaemonClient>(io_.get_executor(), *target_.socketPath,
                                                             target_.requiredServerUID, std::move(clientHandlers));
    } else {
        connection->client_ = std::make_shared<DaemonClient>(io_.get_executor(), std::move(clientHandlers));
    }
    return connection;
}

} // namespace tallowick
