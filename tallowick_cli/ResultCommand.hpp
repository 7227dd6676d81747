#pragma once

// `tallowick result`: the result of a run that `show --no-wait` queued.

#include "tallowick_cli/CommandOptions.hpp"

#include <cstdint>
#include <iosfwd>

namespace tallowick::cli {

// The process exit status for a stored result's exit code: the code itself
// when a shell sees it unchanged (0 to 255), else 1, so that 256 never
// reads as success.
int exitStatusForStoredCode(std::int32_t code);

// Prints "pending" for a run not yet finished, else the result as JSON, and
// returns the status its exit code gives; failures are thrown.
int runResult(const ResultOptions& options, std::ostream& out);

} // namespace tallowick::cli
