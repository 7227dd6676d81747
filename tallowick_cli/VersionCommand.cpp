#include "tallowick_cli/VersionCommand.hpp"

#include "TallowickKit/System/Identity.hpp"
#include "tallowick_cli/DaemonBridge.hpp"

#include <ostream>

namespace tallowick::cli {

void runVersion(std::ostream& out) {
    out << "tallowick " << Identity::version << '\n';
    // The daemon's line is a bonus: a daemon that is not running, or that
    // answers with something else, leaves the tool's line alone.
    try {
        DaemonResponse reply = exchange(DaemonRequest::Ping{});
        if (const auto* pong = reply.as<DaemonResponse::Pong>())
            out << "daemon " << pong->daemonVersion << " (xpc v" << pong->version << ")\n";
    } catch (const std::exception&) {
    }
}

} // namespace tallowick::cli
