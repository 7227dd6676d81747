#pragma once

// The user database a test puts in place of /etc/passwd (bound over it in a
// private mount namespace) to choose whether the HTTPS helper's system user
// exists.

#include <optional>
#include <string>

namespace tallowick::test {

// This machine's /etc/passwd without the user tallowick-https and, when
// `helperId` is given, with it as systemd-sysusers declares it (uid and
// gid `helperId`, no home, no login).
std::string userDatabaseWithHelper(std::optional<unsigned> helperId);

} // namespace tallowick::test
