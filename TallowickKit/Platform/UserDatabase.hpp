#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// One entry of the user database, with its texts as stored (not checked for
// UTF-8; callers decide what invalid text means for them).
struct UserEntry {
    std::string name;
    std::string gecos;
    std::string home;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

std::optional<UserEntry> lookupUser(uint32_t uid);
std::optional<UserEntry> lookupUser(const std::string& name);

// The full name held in a GECOS field: the text before the first comma
// (Debian's adduser writes "Sam Sample,,,"); none when that is empty or not
// valid UTF-8.
std::optional<std::string> fullNameFromGecos(std::string_view gecos);

// A path with a leading "~" or "~name" replaced by the home directory of the
// process's user or of that user, by hand: a shell or wordexp would also run
// any "$(...)" in the text. A path whose user is unknown is left unchanged.
std::string expandTilde(const std::string& path);

} // namespace tallowick
