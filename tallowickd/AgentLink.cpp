#include "tallowickd/AgentLink.hpp"

#include "tallowickd/HeapMeter.hpp"
#include "tallowickd/PeerLimits.hpp"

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

namespace {

std::string tooLargeMessage(std::size_t bytes)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    return "Request too large for the agent: " + std::to_string((bytes + mebibyte - 1) / mebibyte) +
           " MiB (at most " + std::to_string(maxFrameLength / mebibyte) + " MiB)";
}

} // namespace

asio::awaitable<AgentLink::Exchange> AgentLink::exchange(AgentRequest request,
                                                        std::shared_ptr<Ledger::Charge> sending) const
{
    co_return co_await exchange(std::move(request), std::move(sending), ReplyRoom{});
}

asio::awaitable<AgentLink::Exchange> AgentLink::exchange(AgentRequest request, std::shared_ptr<Ledger::Charge> sending,
                                                        ReplyRoom room) const
{
    // Written on the pool: a dialog's coded form is as large as the dialog.
    // What writing it makes fills the room its sending charge set apart.
    // It stays counted there until the charge is cut to its size.
    auto write = [request = std::move(request), gauge = sending ? sending->roomGauge() : nullptr]() mutable {
        HeapMeter::Limit measured(std::numeric_limits<std::size_t>::max() / 4, gauge);
        std::string payload = XPCCodec::encode(request);
        { const AgentRequest gone = std::move(request); }
        return std::pair(std::move(payload), measured.handOver());
    };
    std::pair<std::string, HeapMeter::Gauged> written = co_await runBlocking(std::move(write));
    std::string payload = std::move(written.first);
    // The connection would fail such a request alone and stay open; judged
    // here, so that only the end of the connection counts as broken.
    if (payload.size() > maxFramePayload)
        co_return Exchange{AgentResponse(AgentResponse::Error{tooLargeMessage(payload.size())}), Delivery::tooLarge};
    if (sending) {
        sending->resize(std::min(sending->bytes(), payload.size()));
        sending->setBacked(sending->bytes());
    }
    written.second.reset();
    const std::shared_ptr<Connection> connection = connection_;
    const std::size_t replyFrame = room.frameBytes > 0 ? frameLengthBytes + frameHeaderBytes + room.frameBytes : 0;
    // The room lasts while its charge does: the caller holds it while it
    // awaits the reply, and lets it go when it no longer does (a
    // presentation taken back), when a reply that still comes is read as
    // any other.
    const std::weak_ptr<const void> roomKeeper = room.charge;
    const bool kept = room.charge != nullptr;
    room.charge.reset();
    SendResult sent;
    if (kept)
        sent = co_await connection->send(std::move(payload), std::move(sending), replyFrame, roomKeeper,
                                         asio::use_awaitable);
    else
        sent = co_await connection->send(std::move(payload), std::move(sending), replyFrame, asio::use_awaitable);
    if (!sent.reply) {
        broken_ = true;
        co_return Exchange{AgentResponse(AgentResponse::Error{"agent connection: " + sent.error}),
                           Delivery::connectionEnded};
    }
    // Read on the pool, in the room set apart for it; else an agent is its
    // user's program: what its reply may take to read is charged to that
    // user, measured, within its share, so that a short reply cannot stand
    // for a tree of values of many times its size.
    Ledger::Charge reading;
    std::size_t most = std::numeric_limits<std::size_t>::max() / 4;
    if (room.frameBytes > 0 && (!kept || !roomKeeper.expired())) {
        most = room.readingBytes;
    } else if (replies_) {
        reading = replies_->split(0);
        most = reading.growBy(reading.limits()->readingBytes(sent.reply->size()));
    }
    auto read = [reply = std::move(*sent.reply), most]() mutable -> std::optional<AgentResponse> {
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
