#pragma once

// What every subcommand uses to end: the exit-status error that carries the
// process exit status, and fail(), which reports a message on standard error
// first.

#include <exception>
#include <string_view>

namespace tallowick::cli {

// Thrown out of a command's run() to end the process with `status`. The entry
// point prints nothing for it: whatever should be said was said already.
class ExitStatusError final : public std::exception {
public:
    explicit ExitStatusError(int status) : m_status(status) {}
    int status() const { return m_status; }
    const char* what() const noexcept override { return "exit status"; }

private:
    int m_status = 0;
};

// Writes "tallowick: " + message + "\n" to standard error in one unbuffered
// write and returns the error to throw; it never ends the process itself.
//     throw fail("Unexpected reply", 1);
ExitStatusError fail(std::string_view message, int status);

// Writes "tallowick: warning: " + message + "\n" the same way; the command
// goes on.
void warn(std::string_view message);

} // namespace tallowick::cli
