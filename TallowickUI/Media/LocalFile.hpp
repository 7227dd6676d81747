#pragma once

// Reading files that a dialog names. A dialog can come from any local user,
// so a path may lead to a FIFO, a device or a file of any size; reading such a
// thing on the session's main thread would hang or exhaust the user's
// session. Only regular files within a size limit are read.

#include <cstddef>
#include <optional>
#include <string>

namespace tallowick {

class LocalFile {
public:
    // The whole content of a regular file of at most maxBytes bytes; none for
    // anything else (missing, unreadable, not a regular file, too large).
    static std::optional<std::string> read(const std::string& path, std::size_t maxBytes);

    // Limits for the media the dialog views read themselves.
    static constexpr std::size_t imageLimit = 100u * 1024u * 1024u;
    static constexpr std::size_t markdownLimit = 1024u * 1024u;
};

} // namespace tallowick
