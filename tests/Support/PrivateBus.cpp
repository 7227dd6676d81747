#include "Support/PrivateBus.hpp"

#include <stdexcept>

namespace tallowick::test {

PrivateBus::PrivateBus() {
    try {
        daemon_ = std::make_unique<BackgroundProcess>(
            "dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1"});
    } catch (const std::runtime_error&) {
        return;
    }
    // Generous: a loaded machine can be slow to start a process.
    if (auto line = daemon_->readLine(std::chrono::seconds(30)))
        address_ = *line;
}

} // namespace tallowick::test
