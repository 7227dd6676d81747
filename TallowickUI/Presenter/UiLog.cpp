/*
 * Forwards dialog-UI messages to the shared log under the ui category.
 */
#include "TallowickUI/Presenter/UiLog.hpp"

#include "TallowickKit/Logging/Log.hpp"

namespace tallowick {

void logUIDebug(std::string message) {
    logDebug(LogCategory::ui, std::move(message));
}

void logUIError(std::string message) {
    logError(LogCategory::ui, std::move(message));
}

} // namespace tallowick
