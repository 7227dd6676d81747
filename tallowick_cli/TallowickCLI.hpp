#pragma once

// The root command `tallowick`: declares the twelve subcommands to the parser,
// runs the selected one and turns what it throws into the process exit status.

#include <functional>

namespace tallowick::cli {

struct PreviewOptions;

// What the `preview` command does with its parsed options, returning the exit
// status. The tool leaves it empty and hands its whole command line to the
// preview helper (PreviewHelper.hpp); the helper parses the same command line
// with the same declarations and passes its own implementation.
using PreviewRunner = std::function<int(const PreviewOptions&)>;

// Parses the arguments, runs one command and returns the process exit status.
int runTallowickCLI(int argc, char** argv, PreviewRunner preview = {});

} // namespace tallowick::cli
