/*
 * Turns a file argument into a path: a leading ~ or ~name is replaced with a home directory from
 * $HOME or the password database, and a relative result is joined to the current directory.
 */
#include "tallowick_cli/FilePath.hpp"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tallowick::cli {
namespace {

std::optional<std::string> homeOf(const std::string& user) {
    // sysconf can return -1 when it suggests no size, so 16384 bytes are used instead.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                          : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A failed lookup, a missing entry or one without a directory gives no home, which leaves the
    // ~ form unchanged in the caller.
    if (rc != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> currentHome() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    return homeOf("");
}

} // namespace

std::filesystem::path resolvedFilePath(std::string_view argument) {
    std::string path(argument);
    // For "~ab/x", slash is 3 and user is "ab"; a bare "~" has no slash, an empty user, and
    // becomes the current home.
    if (path.starts_with("~")) {
        std::size_t slash = path.find('/');
        std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::optional<std::string> home = user.empty() ? currentHome() : homeOf(user);
        if (home)
            path = *home + (slash == std::string::npos ? std::string() : path.substr(slash));
    }
    std::filesystem::path resolved(path);
    if (resolved.is_relative()) {
        std::error_code error;
        std::filesystem::path cwd = std::filesystem::current_path(error);
        // When the current directory cannot be read the path stays relative; absolute paths are
        // never normalized.
        if (!error)
            resolved = (cwd / resolved).lexically_normal();
    }
    return resolved;
}

} // namespace tallowick::cli
