#pragma once

// The message catalogue of the system and the two interfaces that carry it.
//
// The daemon serves one socket. Agents, the command-line tool and the status
// app connect to it and send DaemonRequest payloads; an agent also answers
// the daemon's AgentRequest payloads, which travel back over the connection
// the agent opened. Both interfaces have the same single operation: a
// request's bytes in, exactly one reply's bytes out.

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <cstdint>
#include <string>

namespace tallowick {

// The protocol version, sent in AgentHello.version and the pong; nobody
// compares it.
inline constexpr std::int64_t tallowickXPCVersion = 1;

// What the daemon exports on every connection it accepts: `request` is a
// DaemonRequest payload, and `reply` takes one DaemonResponse payload.
class DaemonXPCProtocol {
public:
    virtual ~DaemonXPCProtocol() = default;
    virtual void handle(std::string request, Reply reply) = 0;
};

// What an agent exports on the connection it opened: AgentRequest in,
// AgentResponse out.
class AgentXPCProtocol {
public:
    virtual ~AgentXPCProtocol() = default;
    virtual void handle(std::string request, Reply reply) = 0;
};

// The payload an unanswered request of the agent's interface gets, so that
// the daemon's link reads it as an agent error.
std::string agentLostReplyPayload();

} // namespace tallowick
