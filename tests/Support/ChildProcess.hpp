#pragma once

// Runs a program as a child process with chosen arguments, environment and
// working directory, and collects everything it writes.

#include <string>
#include <vector>

namespace tallowick::test {

struct ChildResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::vector<std::string> extraEnvironment;  // "NAME=value", added to ours (replacing ours of that name)
    std::string workingDirectory;               // empty: ours
    std::string input;                          // written to its standard input
};

// A program's argument and environment lists, kept alive for execve.
struct ExecLists {
    ExecLists(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extraEnvironment);
    ExecLists(const ExecLists&) = delete;
    ExecLists& operator=(const ExecLists&) = delete;

    char* const* argv() { return argvPointers.data(); }
    char* const* envp() { return envPointers.data(); }

private:
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // ours, with the extra entries replacing ours of their names
    std::vector<char*> argvPointers;
    std::vector<char*> envPointers;
};

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

// The command-line tool of this build tree.
std::string cliPath();

ChildResult runCli(const std::vector<std::string>& arguments, const ChildOptions& options = {});

} // namespace tallowick::test
