#include "tallowick_cli/CommandSupport.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace tallowick::cli {

namespace {

void writeErrorLine(std::string_view prefix, std::string_view message) {
    std::string line(prefix);
    line.append(message);
    line += '\n';
    // One write keeps the line whole when several processes share the stream;
    // only a short write or an interruption makes us go on.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

ExitStatusError fail(std::string_view message, int status) {
    writeErrorLine("tallowick: ", message);
    return ExitStatusError(status);
}

void warn(std::string_view message) {
    writeErrorLine("tallowick: warning: ", message);
}

} // namespace tallowick::cli
