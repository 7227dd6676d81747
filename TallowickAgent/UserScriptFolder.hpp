#pragma once

// Where inline user scripts are written before they run: a folder only the
// user can enter ($XDG_RUNTIME_DIR/tallowick, else a private folder made
// with mkdtemp), each script a new file created with mode 0700 from its
// first byte, never through a link, and removed after the run.

#include "TallowickKit/Model/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tallowick {

class UserScriptError : public Error {
public:
    using Error::Error;
};

class UserScriptFolder {
public:
    // The folder below `runtimeDirectory` (none: $XDG_RUNTIME_DIR) for the
    // process's user. Throws UserScriptError when it exists but is not a
    // private folder of the user (a link, another owner, open to others).
    static std::filesystem::path ensure(const std::optional<std::filesystem::path>& runtimeDirectory = std::nullopt);

    // Writes `content` as a new executable file "tallowick-<UUID>" in the
    // folder, with "#!/bin/sh" and a line feed in front unless it starts
    // with "#!". Throws UserScriptError.
    static std::filesystem::path write(const std::filesystem::path& folder, const std::string& content);
};

} // namespace tallowick
