#include "TallowickKit/IPC/DaemonClient.hpp"

#include "TallowickKit/IPC/SocketLocation.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tallowick {

DaemonClientError DaemonClientError::unreachable(std::string detail) {
    return DaemonClientError(Kind::unreachable, "Tallowick daemon unreachable: ", std::move(detail));
}

DaemonClientError DaemonClientError::badReply(std::string detail) {
    return DaemonClientError(Kind::badReply, "Invalid reply from daemon: ", std::move(detail));
}

DaemonClient::DaemonClient(asio::any_io_executor executor, DaemonClientHandlers handlers) {
    const bool developmentMode = Identity::isDevMode();
    try {
        const SocketLocation location = currentSocketLocation(Identity::machServiceName(), developmentMode);
        prepareSocketDirectory(location, false);
        ConnectOptions options;
        // Outside development mode only root's daemon is the daemon: a
        // process of another user cannot stand in for it.
        if (!developmentMode) {
            options.requiredServerUID = 0;
        }
        requiredServerUID_ = options.requiredServerUID;
        connection_ = Connection::connect(executor, location.socket.string(), options);
    } catch (const std::exception& error) {
        setupError_ = error.what();
    }
    start(executor, std::move(handlers));
}

DaemonClient::DaemonClient(asio::any_io_executor executor, std::string socketPath,
                           std::optional<uid_t> requiredServerUID, DaemonClientHandlers handlers)
    : connection_(Connection::connect(executor, std::move(socketPath), ConnectOptions{requiredServerUID})),
      requiredServerUID_(requiredServerUID) {
    start(executor, std::move(handlers));
}

bool DaemonClient::reachedDaemon() const {
    if (!connection_ || !connection_->peer()) {
        return false;
    }
    return !requiredServerUID_ || connection_->peer()->uid == *requiredServerUID_;
}

std::optional<DaemonClientError> DaemonClient::failedAtOnce() const {
    if (setupError_) {
        return DaemonClientError::unreachable(*setupError_);
    }
    if (connection_->connectFailure()) {
        return DaemonClientError::unreachable(*connection_->connectFailure());
    }
    return std::nullopt;
}

void DaemonClient::start(asio::any_io_executor executor, DaemonClientHandlers handlers) {
    if (!connection_) {
        // A refused socket location is a connection that never came up.
        if (handlers.onLost) {
            asio::post(executor, [onLost = std::move(handlers.onLost), reason = *setupError_] { onLost(reason); });
        }
        return;
    }
    if (!handlers.lostReplyPayload.empty()) {
        connection_->setLostReplyPayload(std::move(handlers.lostReplyPayload));
    }
    connection_->start({std::move(handlers.onRequest), std::move(handlers.onLost), {}});
}

DaemonClient::~DaemonClient() {
    close();
}

void DaemonClient::close() {
    if (connection_) {
        connection_->close();
    }
}

asio::awaitable<DaemonResponse> DaemonClient::send(DaemonRequest request) {
    // A request that cannot be encoded still goes out, as zero bytes: the
    // daemon answers it as a bad request.
    return sendPayload(XPCCodec::encode(request));
}

// Both forms of sending are coroutines of their own, not one awaiting the
// other: every exchange of the status app and the tool would pay for the
// extra frame.
asio::awaitable<DaemonResponse> DaemonClient::sendPayload(std::string payload) {
    if (setupError_) {
        throw DaemonClientError::unreachable(*setupError_);
    }
    std::shared_ptr<Connection> connection = connection_;
    // Built outside the co_await expression: GCC 12 mishandles temporaries
    // that live across a suspension.
    auto exchange = connection->send(std::move(payload), asio::use_awaitable);
    SendResult sent = co_await std::move(exchange);
    DaemonClientResult result = outcome(std::move(sent));
    if (auto* failure = std::get_if<DaemonClientError>(&result)) {
        throw std::move(*failure);
    }
    co_return std::get<DaemonResponse>(std::move(result));
}

asio::awaitable<DaemonClientResult> DaemonClient::trySend(DaemonRequest request) {
    return trySendPayload(XPCCodec::encode(request));
}

asio::awaitable<DaemonClientResult> DaemonClient::trySendPayload(std::string payload) {
    if (setupError_) {
        co_return DaemonClientError::unreachable(*setupError_);
    }
    std::shared_ptr<Connection> connection = connection_;
    auto exchange = connection->send(std::move(payload), asio::use_awaitable);
    SendResult sent = co_await std::move(exchange);
    co_return outcome(std::move(sent));
}

DaemonClientResult DaemonClient::outcome(SendResult sent) {
    if (!sent.reply) {
        return DaemonClientError::unreachable(std::move(sent.error));
    }
    try {
        return XPCCodec::decode<DaemonResponse>(*sent.reply);
    } catch (const PayloadError& error) {
        return DaemonClientError::badReply(error.what());
    }
}

} // namespace tallowick
