#pragma once

// A stand-in for systemd's manager (fakes/systemd_fake.py) on a bus of its
// own: it starts the transient units the daemon asks for as children of its
// own, so that they outlive the code under test as under systemd, and
// records what each unit was asked to be.
//
//     FakeSystemd systemd;
//     ASSERT_TRUE(systemd.ok()) << systemd.failure();
//     ScriptUnits units({folder, helper, systemd.address()});

#include "Support/BackgroundProcess.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDirectory.hpp"

#include "tallowickd/SystemdManager.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

class FakeSystemd {
public:
    FakeSystemd();
    ~FakeSystemd();

    bool ok() const { return ok_; }
    const std::string& failure() const { return failure_; }

    // Where the daemon's code asks for units.
    SystemdAddress address() const { return SystemdAddress{bus_.address(), true}; }

    // Each unit started so far, as a JSON object {"name", "properties"}.
    std::vector<std::string> startedUnits() const;

    // The next start ends with this job result ("failed"), running nothing;
    // or, `afterRunning`, once the unit has run its command to its end, as
    // systemd's job of a program that ends within moments of its start.
    bool failNextStart(const std::string& result, bool afterRunning = false);
    // Sends the signal to everything the unit runs, as systemd stops it.
    bool signal(const std::string& unit, int number);

private:
    bool command(const std::string& json);

    PrivateBus bus_;
    TempDirectory folder_{"tallowick-systemd"};
    std::unique_ptr<BackgroundProcess> process_;
    bool ok_ = false;
    std::string failure_;
};

} // namespace tallowick::test
