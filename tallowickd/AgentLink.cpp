#include "tallowickd/AgentLink.hpp"

#include <asio/use_awaitable.hpp>

namespace tallowick {

AgentLink::AgentLink(std::string id, std::shared_ptr<Connection> connection, AgentHello hello, Date connectedAt)
    : id_(std::move(id)),
      connection_(std::move(connection)),
      hello_(std::move(hello)),
      sessionKey_(std::to_string(hello_.uid) + "-" + std::string(rawValue(hello_.session))),
      connectedAt_(connectedAt)
{
}

asio::awaitable<AgentResponse> AgentLink::send(AgentRequest request) const
{
    const std::shared_ptr<Connection> connection = connection_;
    SendResult sent = co_await connection->send(XPCCodec::encode(request), asio::use_awaitable);
    if (!sent.reply) {
        broken_ = true;
        co_return AgentResponse(AgentResponse::Error{"agent connection: " + sent.error});
    }
    try {
        co_return XPCCodec::decode<AgentResponse>(*sent.reply);
    } catch (const PayloadError&) {
        co_return AgentResponse(AgentResponse::Error{"invalid agent reply"});
    }
}

void AgentLink::close() const
{
    connection_->close();
}

} // namespace tallowick
