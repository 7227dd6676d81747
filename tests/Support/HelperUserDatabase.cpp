/*
 * Copies /etc/passwd without the helper's entry and, given an ID, appends one with that uid and
 * gid; an unreadable file leaves only that entry.
 */
#include "Support/HelperUserDatabase.hpp"

#include "TallowickKit/System/HttpsExchange.hpp"

#include <fstream>

namespace tallowick::test {

std::string userDatabaseWithHelper(std::optional<unsigned> helperId)
{
    // The colon keeps users whose names merely begin with the helper's name.
    const std::string own = std::string(httpsHelperUser) + ":";
    std::string entries;
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with(own))
            entries += line + "\n";
    if (helperId)
        entries += own + "x:" + std::to_string(*helperId) + ":" + std::to_string(*helperId) +
                   ":Tallowick HTTPS helper:/nonexistent:/usr/sbin/nologin\n";
    return entries;
}

} // namespace tallowick::test
