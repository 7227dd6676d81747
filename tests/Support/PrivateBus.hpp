#pragma once

// A D-Bus bus of the test's own (dbus-daemon with the session policy), to
// stand in for the session bus or, as a second one, for the system bus. Its
// address goes into the client's DBUS_SESSION_BUS_ADDRESS or
// DBUS_SYSTEM_BUS_ADDRESS; nothing here touches the machine's buses.
//
//     PrivateBus bus;
//     ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
//     setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

#include "Support/BackgroundProcess.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::test {

class PrivateBus {
public:
    PrivateBus();
    // The bus started through `launcher`, a command that runs the program
    // and arguments appended to it (for example as another user).
    explicit PrivateBus(const std::vector<std::string>& launcher);
    // A bus that starts on demand the services `services` describes (and
    // no other): its configuration is written beside them, as "bus.conf".
    PrivateBus(const std::vector<std::string>& launcher, const std::filesystem::path& services);

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // The bus daemon's process (to stop and continue it), or -1.
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

private:
    void start(const std::vector<std::string>& launcher, const std::filesystem::path& config);

    std::unique_ptr<BackgroundProcess> daemon_;
    std::string address_;
};

} // namespace tallowick::test
