#pragma once

// The few requests the daemon makes of systemd's manager over its D-Bus
// interface (sd-bus): start a transient service and learn its first
// process, and find that process again by the unit's name. Every call
// blocks (run them on the blocking pool) and opens a connection of its own,
// closed when it returns.
//
//     SystemdAddress manager;  // systemd's private socket, root's own
//     pid_t pid = SystemdManager::startTransientService(manager, service);

#include "TallowickKit/Model/Error.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tallowick {

// Where the manager answers: its private socket, which root may use without
// a D-Bus daemon (systemctl does the same), or a bus on which a stand-in
// owns the manager's name (tests).
struct SystemdAddress {
    std::string address = "unix:path=/run/systemd/private";
    bool isBus = false;
};

struct TransientService {
    std::string name;  // with ".service"
    std::string description;
    // Its ExecStart: the program, then its arguments. It runs as root in
    // "/", with systemd's default environment.
    std::vector<std::string> command;
    // The longest it may run, and the wait between stopping it politely and
    // killing what is left of it.
    std::chrono::microseconds runtimeMax{0};
    std::chrono::microseconds stopTimeout{0};
    // Whether every exit status counts as the unit's success (a signal
    // still does not): the status is the program's answer, which its
    // caller reads, not a failure for the journal to warn of.
    bool anyExitStatusSucceeds = false;
};

// systemd cannot be reached, or would not start the unit: "<what>: <reason>".
class SystemdManagerError : public Error {
public:
    using Error::Error;
};

struct SystemdManager {
    SystemdManager() = delete;

    // Whether systemd is this machine's init (and so can be asked for units).
    static bool booted();

    // Starts the service and waits for the start job to end; the id of the
    // service's first process, 0 when it ended already. Whatever the job's
    // result, the service may have run: a program that ends within moments
    // of its start fails its start job all the same, so the caller reads how
    // it went from what it left, never from the job. The unit is collected by
    // systemd once it has ended, failed or not. Throws SystemdManagerError
    // when systemd cannot be reached, refuses the unit, or its job's end is
    // lost (then the unit may run; ask mainProcess).
    static pid_t startTransientService(const SystemdAddress& manager, const TransientService& service);

    // The id of the unit's running first process, after any start or stop
    // job of it under way has ended; 0 when it runs none (it ended, or no
    // such unit is loaded). Throws SystemdManagerError when systemd cannot
    // be asked.
    static pid_t mainProcess(const SystemdAddress& manager, const std::string& unit);
};

} // namespace tallowick
