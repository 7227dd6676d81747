#pragma once

// One registered agent: the connection it opened, its hello (with the
// connection's uid and pid, never the claimed ones) and the way to send it
// a request and await its one reply.

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/Model/Date.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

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

    // Sends one request and returns the agent's reply. Never throws: a
    // broken connection gives an error reply "agent connection: <reason>",
    // an unreadable reply "invalid agent reply". No time-out.
    asio::awaitable<AgentResponse> send(AgentRequest request) const;

    // Ends the connection (the agent sees its end; pending sends fail).
    void close() const;

    // Whether a send found the connection ended: the agent is gone, even
    // before its end is reported and the registration dropped.
    bool broken() const { return broken_; }

private:
    std::string id_;
    std::shared_ptr<Connection> connection_;
    AgentHello hello_;
    std::string sessionKey_;
    Date connectedAt_;
    mutable std::atomic<bool> broken_{false};
};

} // namespace tallowick
