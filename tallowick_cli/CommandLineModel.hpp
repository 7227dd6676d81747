#pragma once

// A plain description of the declared command line: the root command, its
// subcommands, their options and positional values. The parser registration
// builds it once from what it declared, so that the shell completion scripts
// and the "did you mean" suggestions never drift from the real declarations.

#include <string>
#include <vector>

namespace tallowick::cli {

// What a shell should offer for a value of an option or a positional.
enum class ValueCompletion { none, file, list };

struct CommandLineOption {
    std::string name;  // the long name with its dashes: "--style"
    std::string help;
    bool takesValue = false;
    ValueCompletion completion = ValueCompletion::none;
    std::vector<std::string> values;  // offered when completion is list
};

struct CommandLinePositional {
    std::string name;
    std::string help;
    ValueCompletion completion = ValueCompletion::none;
};

struct CommandLineCommand {
    std::string name;
    std::string abstract;
    std::vector<CommandLineOption> options;
    std::vector<CommandLinePositional> positionals;
};

struct CommandLineModel {
    CommandLineCommand root;
    std::vector<CommandLineCommand> subcommands;  // in declaration order
};

} // namespace tallowick::cli
