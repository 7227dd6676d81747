#include "tallowick_cli/VersionCommand.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <ostream>

namespace tallowick::cli {

void runVersion(std::ostream& out) {
    out << "tallowick " << Identity::version << '\n';
    // FIXME: ask the daemon for its version (ping) through the daemon bridge
    // and print "daemon <version> (xpc v<protocol>)" when it answers.
}

} // namespace tallowick::cli
