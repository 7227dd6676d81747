#pragma once

// `tallowick preview` needs the dialog user interface, which the tool itself
// does not link (scripts that call it should start fast and need no display
// libraries). The command is carried out by the helper program
// "tallowick-preview", which is started in place of the tool with the same
// arguments, so its standard streams and exit status are the tool's.

#include <filesystem>
#include <optional>

namespace tallowick::cli {

inline constexpr const char* previewHelperName = "tallowick-preview";

// The helper next to this program (the build tree), else in the private
// program folder of the installation; none when neither exists.
std::optional<std::filesystem::path> previewHelperPath();

// Replaces this process with the helper, handing it argv unchanged (argv[0]
// becomes the helper's path). Returns only on failure, as the error to throw.
[[noreturn]] void execPreviewHelper(int argc, char** argv);

} // namespace tallowick::cli
