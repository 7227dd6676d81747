#include "Support/PrivateBus.hpp"

#include <stdexcept>

namespace tallowick::test {

PrivateBus::PrivateBus() : PrivateBus(std::vector<std::string>{}) {}

PrivateBus::PrivateBus(const std::vector<std::string>& launcher) {
    std::vector<std::string> command = launcher;
    // The session bus's rules without its service directories: nothing
    // the test did not start itself answers on the bus.
    const std::string config = std::string("--config-file=") + TALLOWICK_SOURCE_DIR + "/tests/Support/fakes/private-bus.conf";
    for (const char* part : {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", "--print-address=1"})
        command.emplace_back(part);
    const std::string program = command.front();
    command.erase(command.begin());
    try {
        daemon_ = std::make_unique<BackgroundProcess>(program, command);
    } catch (const std::runtime_error&) {
        return;
    }
    // Generous: a loaded machine can be slow to start a process.
    if (auto line = daemon_->readLine(std::chrono::seconds(30)))
        address_ = *line;
}

} // namespace tallowick::test
