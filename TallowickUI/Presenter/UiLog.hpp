#pragma once

// Log lines of the dialog UI's Qt code. The log's header cannot be read
// after Qt's (Qt defines `emit` as a word); this one can.

#include <string>

namespace tallowick {

void logUIDebug(std::string message);
void logUIError(std::string message);

} // namespace tallowick
