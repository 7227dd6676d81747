/*
 * Builds the fixed "internal error" reply given to an agent request that went unanswered.
 */
#include "TallowickKit/IPC/Messages.hpp"

namespace tallowick {

std::string agentLostReplyPayload() {
    return XPCCodec::encode(AgentResponse{AgentResponse::Error{"internal error"}});
}

} // namespace tallowick
