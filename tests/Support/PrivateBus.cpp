#include "Support/PrivateBus.hpp"

#include <fstream>
#include <stdexcept>

namespace tallowick::test {

PrivateBus::PrivateBus() : PrivateBus(std::vector<std::string>{}) {}

namespace {

// The session bus's rules without its service directories: nothing the
// test did not start itself answers on the bus.
std::filesystem::path rules() { return std::filesystem::path(TALLOWICK_SOURCE_DIR) / "tests/Support/fakes/private-bus.conf"; }

} // namespace

PrivateBus::PrivateBus(const std::vector<std::string>& launcher, const std::filesystem::path& services) {
    const std::filesystem::path config = services / "bus.conf";
    std::ofstream(config) << "<busconfig>\n  <include>" << rules().string() << "</include>\n  <servicedir>"
                          << services.string() << "</servicedir>\n</busconfig>\n";
    start(launcher, config);
}

PrivateBus::PrivateBus(const std::vector<std::string>& launcher) { start(launcher, rules()); }

void PrivateBus::start(const std::vector<std::string>& launcher, const std::filesystem::path& config) {
    std::vector<std::string> command = launcher;
    const std::string option = "--config-file=" + config.string();
    for (const char* part : {"dbus-daemon", option.c_str(), "--nofork", "--nopidfile", "--print-address=1"})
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
