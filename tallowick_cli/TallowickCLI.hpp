#pragma once

// The root command `tallowick`: declares the twelve subcommands to the parser,
// runs the selected one and turns what it throws into the process exit status.

namespace tallowick::cli {

// Parses the arguments, runs one command and returns the process exit status.
int runTallowickCLI(int argc, char** argv);

} // namespace tallowick::cli
