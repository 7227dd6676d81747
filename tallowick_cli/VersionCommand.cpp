#include "tallowick_cli/VersionCommand.hpp"

#include "TallowickKit/System/Identity.hpp"
#include "tallowick_cli/DaemonBridge.hpp"

#include <ostream>
#include <variant>

namespace tallowick::cli {

void runVersion(std::ostream& out) {
    out << "tallowick " << Identity::version << '\n';
    // The daemon's line is a bonus: a daemon that is not running, or that
    // answers with something else, leaves the tool's line alone.
    // It is asked at every call, so its absence is answered without an
    // exception.
    try {
        const DaemonClientResult result = tryExchange(DaemonRequest::Ping{});
        const auto* reply = std::get_if<DaemonResponse>(&result);
        if (const auto* pong = reply ? reply->as<DaemonResponse::Pong>() : nullptr)
            out << "daemon " << pong->daemonVersion << " (xpc v" << pong->version << ")\n";
    } catch (const std::exception&) {
    }
}

} // namespace tallowick::cli
