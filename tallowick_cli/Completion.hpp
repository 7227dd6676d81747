#pragma once

// Shell completion scripts for bash, zsh and fish, generated from the declared
// command line: subcommand words with their abstracts, each command's options,
// the value lists of options that have one, and file names where a value or a
// positional is a path.

#include "tallowick_cli/CommandLineModel.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick::cli {

enum class Shell { bash, zsh, fish };

// The shell names accepted on the command line, in this order.
const std::vector<std::string>& shellNames();
std::optional<Shell> shellNamed(std::string_view name);

// The whole script, ready to be sourced (bash, fish) or put on $fpath (zsh).
std::string completionScript(const CommandLineModel& model, Shell shell);

} // namespace tallowick::cli
