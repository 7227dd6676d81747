#pragma once

// `tallowick preview` carried out: the dialog prepared without a display,
// then either a PNG snapshot written offscreen or the dialog presented in a
// window of this process, whose outcome is printed as a run result. Button
// actions are only described on standard error, never performed.

#include "tallowick_cli/CommandOptions.hpp"

namespace tallowick::preview {

// Returns the exit status; failures end through cli::fail().
int runPreview(const cli::PreviewOptions& options);

} // namespace tallowick::preview
