#pragma once

// One registered agent: the connection it opened, its hello (with the
// connection's uid and pid, never the claimed ones) and the way to send it
// a request and await its one reply.

#include "tallowickd/Ledger.hpp"
#include "tallowickd/ReplyPayload.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/Model/Date.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tallowick {

class AgentLink {
public:
    AgentLink(std::string id, std::shared_ptr<Connection> connection, AgentHello hello, Date connectedAt);

    // A new random UUID per registration; the key in the engine's agents.
    const std::string& id() const { return id_; }
    const AgentHello& hello() const { return hello_; }
    // "<uid>-aqua" or "<uid>-loginwindow".
    const std::string& sessionKey() const { return sessionKey_; }
    Date connectedAt() const { return connectedAt_; }
    bool isLoginWindow() const { return hello_.session == SessionKind::loginwindow; }

    // How a request fared on its way to the agent.
    enum class Delivery {
        // The agent replied (its reply may be an error).
        answered,
        // Over what one message carries: not sent, and the connection is
        // as good as before.
        tooLarge,
        // The connection ended before a reply; the link is broken.
        connectionEnded,
    };
    struct Exchange {
        AgentResponse response;
        Delivery delivery = Delivery::answered;
    };

    // A reply that is a person's answer to a dialog, awaited while `keeper`
    // lives (one that comes once it has gone is read as any other reply):
    // its frame is read whatever the agent's other frames hold, into values
    // within what `room` gives a reply of its size, charged whatever the
    // agent's user holds (one answer is awaited on a lane at a time). One
    // longer than `room` allows is refused at its header and never read,
    // and the link goes on.
    struct Answer {
        AnswerRoom room;
        std::weak_ptr<const void> keeper;
    };

    // Sends one request and returns the agent's reply. Never throws: a
    // request too large to send gives an error reply "Request too large
    // for the agent: <n> MiB (at most 16 MiB)", an ended connection "agent
    // connection: <reason>", an unreadable reply "invalid agent reply", an
    // answer refused at its header "answer refused unread: a reply of <n>
    // bytes, where at most <m> were awaited". No time-out. The request is
    // written in its coded form, and the reply read, on the blocking pool.
    // `sending`, when given, is what the request is charged: cut to the
    // size of its coded form once made, and given back once that has been
    // written to the agent.
    asio::awaitable<Exchange> exchange(AgentRequest request, std::shared_ptr<Ledger::Charge> sending = nullptr,
                                       Answer answer = {}) const;

    // `held`, what the link itself keeps, stays charged to its agent's user
    // for as long as it lives, and reading the agent's replies is charged
    // to the same account: an answer's as said above, the others within
    // that user's share and its reserve (one that takes more to read counts
    // as unreadable). Without it (root's agent) replies are read without a
    // bound. Set once, right after construction.
    void chargeTo(Ledger::Charge held)
    {
        replies_ = std::make_shared<Ledger::Charge>(held.split(0));
        held_ = std::move(held);
    }
    // The runs its hello names, taken once (at registration): the link
    // keeps none of them.
    std::vector<std::string> takePresentedRuns() { return std::exchange(hello_.presentedRuns, {}); }
    // That account; none for root's agent.
    const std::shared_ptr<Ledger::Charge>& replyAccount() const { return replies_; }
    // The same, for a caller to whom only the reply matters.
    asio::awaitable<AgentResponse> send(AgentRequest request) const;

    // Ends the connection (the agent sees its end; pending sends fail).
    // The link counts as broken from then on.
    void close() const;

    // Whether the link was closed, or a send found the connection ended:
    // the agent is gone, even before its end is reported and the
    // registration dropped. A request that could not be sent for its size
    // leaves the link as it was.
    bool broken() const { return broken_; }

private:
    std::string id_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Ledger::Charge> replies_;
    Ledger::Charge held_;
    AgentHello hello_;
    std::string sessionKey_;
    Date connectedAt_;
    mutable std::atomic<bool> broken_{false};
};

} // namespace tallowick
