/*
 * Finds the preview helper and turns this process into it. previewHelperPath checks the folder of
 * the running executable, read from /proc/self/exe, before the installed layout's path;
 * execPreviewHelper builds a null-terminated argument list with the helper's path first and calls
 * execv, which never returns on success.
 */
#include "tallowick_cli/PreviewHelper.hpp"

#include "TallowickKit/System/InstalledLayout.hpp"
#include "tallowick_cli/CommandSupport.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace tallowick::cli {
namespace {

constexpr int internalErrorStatus = 1;

// The error_code overload turns a missing or unreadable path into false instead of an exception;
// access() then checks execute permission for this process.
bool isExecutable(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::optional<std::filesystem::path> previewHelperPath() {
    std::error_code error;
    // When the link cannot be read, the folder beside the executable is skipped and only the
    // installed path is tried.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::path beside = self.parent_path() / previewHelperName;
        if (isExecutable(beside))
            return beside;
    }
    std::filesystem::path installed = InstalledLayout::current().previewHelper();
    if (isExecutable(installed))
        return installed;
    return std::nullopt;
}

void execPreviewHelper(int argc, char** argv) {
    const std::optional<std::filesystem::path> helper = previewHelperPath();
    if (!helper) {
        throw fail(std::string("the preview helper is not installed (") +
                       InstalledLayout::current().previewHelper().string() + ")",
                   internalErrorStatus);
    }
    std::vector<char*> arguments;
    std::string program = helper->string();
    arguments.push_back(program.data());
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    // execv returns only when it failed, with errno saying why.
    throw fail("cannot start " + program + ": " + std::strerror(errno), internalErrorStatus);
}

} // namespace tallowick::cli
