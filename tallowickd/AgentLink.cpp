#include "tallowickd/AgentLink.hpp"

#include "tallowickd/HeapMeter.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

namespace tallowick {

AgentLink::AgentLink(std::string id, std::shared_ptr<Connection> connection, AgentHello hello, Date connectedAt)
    : id_(std::move(id)),
      connection_(std::move(connection)),
      hello_(std::move(hello)),
      sessionKey_(std::to_string(hello_.uid) + "-" + std::string(rawValue(hello_.session))),
      connectedAt_(connectedAt)
{
}

asio::awaitable<AgentLink::Exchange> AgentLink::exchange(AgentRequest request, std::shared_ptr<Ledger::Charge> sending,
                                                        Answer answer) const
{
    // Written on the pool: a dialog's coded form is as large as the dialog.
    auto write = [request = std::move(request)]() mutable {
        std::string payload = XPCCodec::encode(request);
        { const AgentRequest gone = std::move(request); }
        return payload;
    };
    std::string payload = co_await runBlocking(std::move(write));
    // The connection would fail such a request alone and stay open; judged
    // here, so that only the end of the connection counts as broken.
    if (constexpr std::size_t mebibyte = 1024 * 1024; payload.size() > maxFramePayload)
        co_return Exchange{AgentResponse(AgentResponse::Error{
                               "Request too large for the agent: " +
                               std::to_string((payload.size() + mebibyte - 1) / mebibyte) + " MiB (at most " +
                               std::to_string(maxFrameLength / mebibyte) + " MiB)"}),
                           Delivery::tooLarge};
    if (sending)
        sending->resize(std::min(sending->bytes(), payload.size()));
    const std::shared_ptr<Connection> connection = connection_;
    const bool awaited = !answer.keeper.expired();
    SendResult sent;
    // Named first: a temporary inside co_await is destroyed twice by this
    // compiler.
    AwaitedAnswer awaitedAnswer{answer.keeper, answer.room.frameBytes};
    if (awaited)
        sent = co_await connection->send(std::move(payload), std::move(sending), std::move(awaitedAnswer),
                                         asio::use_awaitable);
    else
        sent = co_await connection->send(std::move(payload), std::move(sending), asio::use_awaitable);
    // An answer longer than its dialog could need was not read.
    if (sent.refused)
        co_return Exchange{AgentResponse(AgentResponse::Error{"answer refused unread: " + sent.error}),
                           Delivery::answered};
    if (!sent.reply) {
        broken_ = true;
        co_return Exchange{AgentResponse(AgentResponse::Error{"agent connection: " + sent.error}),
                           Delivery::connectionEnded};
    }
    // Read on the pool. An agent is its user's program: what its reply
    // takes to read is charged to that user, measured, so that a short
    // reply cannot stand for a tree of values of many times its size. A
    // person's answer, still awaited, takes what its dialog gives a reply
    // of its size (many short values take more than a multiple of their
    // text), whatever the user holds; any other reply what the user has
    // free.
    Ledger::Charge reading;
    std::size_t most = std::numeric_limits<std::size_t>::max() / 4;
    const std::size_t frame = sent.reply->size();
    if (awaited && !answer.keeper.expired()) {
        most = answer.room.readingBytes(frame);
        if (replies_) {
            reading = replies_->split(0);
            reading.force(most);
        }
    } else if (replies_) {
        reading = replies_->split(0);
        most = reading.growBy(reading.limits()->readingBytes(frame));
    }
    auto read = [reply = std::move(*sent.reply), frameCharge = std::move(sent.keepsake),
                 most]() mutable -> std::optional<AgentResponse> {
        HeapMeter::Limit limit(most);
        try {
            return XPCCodec::decodeConsuming<AgentResponse>(std::move(reply));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    std::optional<AgentResponse> response = co_await runBlocking(std::move(read));
    if (!response)
        co_return Exchange{AgentResponse(AgentResponse::Error{"invalid agent reply"}), Delivery::answered};
    co_return Exchange{std::move(*response), Delivery::answered};
}

asio::awaitable<AgentResponse> AgentLink::send(AgentRequest request) const
{
    Exchange exchanged = co_await exchange(std::move(request));
    co_return std::move(exchanged.response);
}

void AgentLink::close() const
{
    broken_ = true;
    connection_->close();
}

} // namespace tallowick
