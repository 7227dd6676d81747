#pragma once

// How the daemon writes a reply, wherever it is made (on the loop, or on
// the blocking pool for large ones), and what a reply may take before it is
// made.

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <cstddef>
#include <string>

namespace tallowick {

// The payload of a reply: its encoding, text that is not UTF-8 (from a
// file or a name the daemon quotes) repaired rather than leave it empty;
// or, when that is larger than `limit` (a frame would not carry it and the
// caller would get nothing), an error naming the frame's size limit.
std::string replyPayload(const DaemonResponse& response, std::size_t limit = maxFramePayload);

// At most how many bytes the reply carrying `result` takes: every text may
// be escaped to six times its size, and each member adds its name.
std::size_t resultReplyBound(const RunResult& result);

} // namespace tallowick
