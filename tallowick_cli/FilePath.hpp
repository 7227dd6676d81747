#pragma once

// File arguments of the command-line tool: a leading "~" is the user's home
// directory, and a relative path is taken from the current directory.

#include <filesystem>
#include <string_view>

namespace tallowick::cli {

// "~" and "~/x" use $HOME, else the password database; "~name/x" uses that
// user's home. A "~name" that names no user is kept as written. Nothing is
// ever handed to a shell.
std::filesystem::path resolvedFilePath(std::string_view argument);

} // namespace tallowick::cli
