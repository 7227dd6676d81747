#include "tallowickd/AgentLink.hpp"

#include "tallowickd/PeerLimits.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/use_awaitable.hpp>

#include <cstddef>

namespace tallowick {

AgentLink::AgentLink(std::string id, std::shared_ptr<Connection> connection, AgentHello hello, Date connectedAt)
    : id_(std::move(id)),
      connection_(std::move(connection)),
      hello_(std::move(hello)),
      sessionKey_(std::to_string(hello_.uid) + "-" + std::string(rawValue(hello_.session))),
      connectedAt_(connectedAt)
{
}

namespace {

std::string tooLargeMessage(std::size_t bytes)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    return "Request too large for the agent: " + std::to_string((bytes + mebibyte - 1) / mebibyte) +
           " MiB (at most " + std::to_string(maxFrameLength / mebibyte) + " MiB)";
}

} // namespace

asio::awaitable<AgentLink::Exchange> AgentLink::exchange(AgentRequest request) const
{
    std::string payload = XPCCodec::encode(request);
    // The connection would fail such a request alone and stay open; judged
    // here, so that only the end of the connection counts as broken.
    if (payload.size() > maxFramePayload)
        co_return Exchange{AgentResponse(AgentResponse::Error{tooLargeMessage(payload.size())}), Delivery::tooLarge};
    const std::shared_ptr<Connection> connection = connection_;
    SendResult sent = co_await connection->send(std::move(payload), asio::use_awaitable);
    if (!sent.reply) {
        broken_ = true;
        co_return Exchange{AgentResponse(AgentResponse::Error{"agent connection: " + sent.error}),
                           Delivery::connectionEnded};
    }
    // An agent is its user's program: what its reply may take to read is
    // bounded as a user's request is, so that a short reply cannot stand
    // for a tree of values of many times its size.
    const std::size_t mostValueBytes = PeerLimits{}.readingBytes(sent.reply->size()) / 2;
    try {
        co_return Exchange{XPCCodec::decode<AgentResponse>(*sent.reply, mostValueBytes), Delivery::answered};
    } catch (const PayloadError&) {
        co_return Exchange{AgentResponse(AgentResponse::Error{"invalid agent reply"}), Delivery::answered};
    }
}

asio::awaitable<AgentResponse> AgentLink::send(AgentRequest request) const
{
    Exchange exchanged = co_await exchange(std::move(request));
    co_return std::move(exchanged.response);
}

void AgentLink::close() const
{
    connection_->close();
}

} // namespace tallowick
