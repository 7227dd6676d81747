/*
 * Asks systemd's manager over sd-bus to start transient services and report their main process.
 * Each public call builds its own ManagerConnection, which connects to the given address and
 * matches JobRemoved signals. It then calls Subscribe, so every job end is recorded in a map by
 * job path. startTransientService builds a StartTransientUnit message, sends it and waits for the
 * returned job to end. It then reads the service's MainPID from its object path. mainProcess first
 * waits for any job pending on the unit, then reads MainPID. Every sd-bus failure becomes a
 * SystemdManagerError. The unique_ptr deleters release the bus, messages and slot on each path,
 * thrown or not.
 */
#include "tallowickd/SystemdManager.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace tallowick {

namespace {

constexpr const char* managerName = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
// Unit object paths are this prefix plus the unit name, escaped by sd_bus_path_encode so that each
// character that is not a letter or digit becomes "_" and two hex digits.
constexpr const char* unitPathPrefix = "/org/freedesktop/systemd1/unit";
// A job of systemd's ends within moments; one that takes longer than this
// means the manager is stuck, and the caller is told so rather than kept.
constexpr std::uint64_t jobWaitMicroseconds = 90u * 1000 * 1000;
// The timeout of the StartTransientUnit call, in microseconds as sd_bus_call takes it: 30 s.
constexpr std::uint64_t callMicroseconds = 30u * 1000 * 1000;

struct BusHandleClose {
    // Flushes before closing, so messages still queued for systemd are written first.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct BusMessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct BusSlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusHandle = std::unique_ptr<sd_bus, BusHandleClose>;
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;
using BusSlot = std::unique_ptr<sd_bus_slot, BusSlotUnref>;

// An sd_bus_error freed with its holder.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    // Prefers the message D-Bus sent; otherwise the code, which sd-bus gives as a negative errno,
    // is made positive for strerror, so -EACCES reads as the text of EACCES.
    std::string text(int code) const
    {
        if (sd_bus_error_is_set(&error) && error.message)
            return error.message;
        return std::strerror(code < 0 ? -code : code);
    }
};

// Throws a SystemdManagerError built from `what` followed by ": " and the reason.
[[noreturn]] void systemdFailure(const std::string& what, const std::string& reason)
{
    throw SystemdManagerError(what + ": ", reason);
}

// sd-bus reports failure as a negative errno; zero and positive results pass.
void checkSystemd(int result, const std::string& what)
{
    if (result < 0)
        systemdFailure(what, std::strerror(-result));
}

std::uint64_t monotonicMicroseconds()
{
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    // The monotonic clock keeps the job deadline steady when the wall clock is changed.
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000u + static_cast<std::uint64_t>(time.tv_nsec) / 1000u;
}

// One connection to the manager, subscribed to the ends of its jobs.
class ManagerConnection {
public:
    // The steps run in a fixed order: create, set the address, become a bus client only on a real
    // bus (the private socket has no bus daemon), start, register the match, then Subscribe.
    // Because the match exists before the subscription, every JobRemoved sent afterwards finds the
    // handler.
    explicit ManagerConnection(const SystemdAddress& manager)
    {
        sd_bus* raw = nullptr;
        checkSystemd(sd_bus_new(&raw), "Cannot reach systemd");
        bus_.reset(raw);
        checkSystemd(sd_bus_set_address(raw, manager.address.c_str()), "Cannot reach systemd at " + manager.address);
        if (manager.isBus)
            checkSystemd(sd_bus_set_bus_client(raw, 1), "Cannot reach systemd at " + manager.address);
        checkSystemd(sd_bus_start(raw), "Cannot reach systemd at " + manager.address);
        sd_bus_slot* slot = nullptr;
        // The sender is filtered only on a bus; on the private socket there is no bus name, so
        // nullptr accepts any sender. The handler's userdata is `this`, so the object must not
        // move while slot_ lives.
        checkSystemd(sd_bus_match_signal(raw, &slot, manager.isBus ? managerName : nullptr, managerPath, managerInterface,
                                  "JobRemoved", &ManagerConnection::jobRemoved, this),
              "Cannot follow systemd's jobs");
        slot_.reset(slot);
        BusError error;
        sd_bus_message* reply = nullptr;
        const int subscribed = sd_bus_call_method(raw, managerName, managerPath, managerInterface, "Subscribe",
                                                  &error.error, &reply, "");
        // On failure reply stays null, and unref of null does nothing.
        sd_bus_message_unref(reply);
        // Already subscribed is no reason to stop.
        if (subscribed < 0 && !sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.AlreadySubscribed"))
            systemdFailure("Cannot follow systemd's jobs", error.text(subscribed));
    }

    sd_bus* get() const { return bus_.get(); }

    // Waits until systemd reports the end of the job; its result ("done",
    // "failed", ...).
    std::string waitForJob(const std::string& job)
    {
        // The 90 s deadline runs from the first call. The map is checked before any wait because
        // the job's end may already have been dispatched while a reply was being awaited.
        const std::uint64_t deadline = monotonicMicroseconds() + jobWaitMicroseconds;
        for (;;) {
            if (const auto ended = ended_.find(job); ended != ended_.end())
                return ended->second;
            // Dispatches at most one message; a positive result means more may be queued, so the
            // loop checks the map and processes again without sleeping.
            const int processed = sd_bus_process(bus_.get(), nullptr);
            checkSystemd(processed, "Lost systemd while waiting for job " + job);
            if (processed > 0)
                continue;
            const std::uint64_t at = monotonicMicroseconds();
            if (at >= deadline)
                systemdFailure("systemd did not finish job " + job, "no answer in 90 s");
            // Sleeps at most the time left; an interrupted wait just loops and checks again.
            const int waited = sd_bus_wait(bus_.get(), deadline - at);
            if (waited < 0 && waited != -EINTR)
                checkSystemd(waited, "Lost systemd while waiting for job " + job);
        }
    }

    std::string unitPath(const std::string& unit) const
    {
        char* path = nullptr;
        checkSystemd(sd_bus_path_encode(unitPathPrefix, unit.c_str(), &path), "Cannot name unit " + unit);
        std::string text = path;
        std::free(path);
        return text;
    }

private:
    // JobRemoved carries the job id, job path, unit and result. Every job end is recorded, not
    // only the awaited one, and a message that cannot be read is skipped. Returning 0 leaves the
    // message to any other handler.
    static int jobRemoved(sd_bus_message* message, void* self, sd_bus_error*)
    {
        std::uint32_t id = 0;
        const char* job = nullptr;
        const char* unit = nullptr;
        const char* result = nullptr;
        if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0)
            static_cast<ManagerConnection*>(self)->ended_[job] = result;
        return 0;
    }

    BusHandle bus_;
    BusSlot slot_;
    // Every job end seen, by job path: the one awaited may come before the
    // reply that names it.
    std::map<std::string, std::string> ended_;
};

// Appends one (name, variant) entry to the open property array. `type` must match what `value` is,
// for example "s" with a C string or "t" with a uint64.
void appendProperty(sd_bus_message* message, const char* name, const char* type, auto value)
{
    checkSystemd(sd_bus_message_append(message, "(sv)", name, type, value), "Cannot describe the unit");
}

// Reads MainPID from the Service interface of the object at `path`; 0 when systemd reports no
// running process.
pid_t mainPIDOf(ManagerConnection& connection, const std::string& path)
{
    BusError error;
    std::uint32_t pid = 0;
    const int got = sd_bus_get_property_trivial(connection.get(), managerName, path.c_str(),
                                                "org.freedesktop.systemd1.Service", "MainPID", &error.error, 'u',
                                                &pid);
    // Each of these errors means there is no such service object, so there is no process and 0 is
    // returned.
    if (got < 0) {
        // A unit systemd does not know has no process.
        if (sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.NoSuchUnit") ||
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_PROPERTY))
            return 0;
        systemdFailure("Cannot ask systemd about " + path, error.text(got));
    }
    return static_cast<pid_t>(pid);
}

} // namespace

bool SystemdManager::booted()
{
    return sd_booted() > 0;
}

// The message is laid out as the unit name and job mode (ss), the property array a(sv), and an
// empty array of auxiliary units a(sa(sv)).
pid_t SystemdManager::startTransientService(const SystemdAddress& manager, const TransientService& service)
{
    ManagerConnection connection(manager);
    sd_bus_message* raw = nullptr;
    checkSystemd(sd_bus_message_new_method_call(connection.get(), &raw, managerName, managerPath, managerInterface,
                                         "StartTransientUnit"),
          "Cannot start " + service.name);
    BusMessage message(raw);
    sd_bus_message* m = message.get();
    const std::string what = "Cannot start " + service.name;
    checkSystemd(sd_bus_message_append(m, "ss", service.name.c_str(), "fail"), what);
    checkSystemd(sd_bus_message_open_container(m, 'a', "(sv)"), what);
    appendProperty(m, "Description", "s", service.description.c_str());
    // Started once its program runs, so that a program that cannot run
    // fails the start.
    appendProperty(m, "Type", "s", "exec");
    // Collected once inactive or failed, so the unit's name is free again after any end.
    appendProperty(m, "CollectMode", "s", "inactive-or-failed");
    appendProperty(m, "WorkingDirectory", "s", "/");
    appendProperty(m, "KillMode", "s", "control-group");
    appendProperty(m, "RuntimeMaxUSec", "t", static_cast<std::uint64_t>(service.runtimeMax.count()));
    appendProperty(m, "TimeoutStopUSec", "t", static_cast<std::uint64_t>(service.stopTimeout.count()));
    // SuccessExitStatus is a pair of arrays (aiai): exit statuses, then signals. It lists every
    // status from 1 to 255 (0 already succeeds) and no signals. The three closes end the inner
    // struct, the variant and the property entry.
    if (service.anyExitStatusSucceeds) {
        checkSystemd(sd_bus_message_open_container(m, 'r', "sv"), what);
        checkSystemd(sd_bus_message_append(m, "s", "SuccessExitStatus"), what);
        checkSystemd(sd_bus_message_open_container(m, 'v', "(aiai)"), what);
        checkSystemd(sd_bus_message_open_container(m, 'r', "aiai"), what);
        std::vector<std::int32_t> statuses;
        for (std::int32_t status = 1; status <= 255; ++status)
            statuses.push_back(status);
        checkSystemd(sd_bus_message_append_array(m, 'i', statuses.data(), statuses.size() * sizeof(std::int32_t)),
                     what);
        checkSystemd(sd_bus_message_append_array(m, 'i', nullptr, 0), what);
        for (int level = 0; level < 3; ++level)
            checkSystemd(sd_bus_message_close_container(m), what);
    }
    // ExecStart is an array of (path, argv, ignore-failure) entries; here there is one entry. The
    // program is both the path and argv[0], so argv is the whole command; at(0) throws
    // std::out_of_range when the command is empty.
    checkSystemd(sd_bus_message_open_container(m, 'r', "sv"), what);
    checkSystemd(sd_bus_message_append(m, "s", "ExecStart"), what);
    checkSystemd(sd_bus_message_open_container(m, 'v', "a(sasb)"), what);
    checkSystemd(sd_bus_message_open_container(m, 'a', "(sasb)"), what);
    checkSystemd(sd_bus_message_open_container(m, 'r', "sasb"), what);
    checkSystemd(sd_bus_message_append(m, "s", service.command.at(0).c_str()), what);
    std::vector<char*> argv;
    for (const std::string& word : service.command)
        argv.push_back(const_cast<char*>(word.c_str()));
    // sd_bus_message_append_strv takes a null-terminated array.
    argv.push_back(nullptr);
    checkSystemd(sd_bus_message_append_strv(m, argv.data()), what);
    // false: a failing command is not ignored.
    checkSystemd(sd_bus_message_append(m, "b", 0), what);
    // Closes the sasb struct, the entry array, the variant and the ExecStart property entry; the
    // next close ends the property array.
    for (int level = 0; level < 4; ++level)
        checkSystemd(sd_bus_message_close_container(m), what);
    checkSystemd(sd_bus_message_close_container(m), what);
    // The auxiliary-unit array with a count of 0, which is empty.
    checkSystemd(sd_bus_message_append(m, "a(sa(sv))", 0), what);

    BusError error;
    sd_bus_message* replyRaw = nullptr;
    const int called = sd_bus_call(connection.get(), m, callMicroseconds, &error.error, &replyRaw);
    // The reply is owned from here, so it is freed on the failure path too.
    BusMessage reply(replyRaw);
    if (called < 0)
        systemdFailure(what, error.text(called));
    const char* job = nullptr;
    // The reply holds the object path of the start job, the key JobRemoved uses.
    checkSystemd(sd_bus_message_read(reply.get(), "o", &job), what);
    // "failed" may only say that the program ended before systemd saw it
    // start; the unit's end tells the rest.
    (void)connection.waitForJob(job);
    return mainPIDOf(connection, connection.unitPath(service.name));
}

// Reads the unit's Job property, an (id, path) pair. An id of 0 means no job is pending, so no
// wait is needed. If the property cannot be read, the code goes straight to MainPID.
pid_t SystemdManager::mainProcess(const SystemdAddress& manager, const std::string& unit)
{
    ManagerConnection connection(manager);
    const std::string path = connection.unitPath(unit);
    BusError error;
    sd_bus_message* replyRaw = nullptr;
    const int got = sd_bus_get_property(connection.get(), managerName, path.c_str(), "org.freedesktop.systemd1.Unit",
                                        "Job", &error.error, &replyRaw, "(uo)");
    BusMessage reply(replyRaw);
    if (got >= 0) {
        std::uint32_t id = 0;
        const char* job = nullptr;
        if (sd_bus_message_read(reply.get(), "(uo)", &id, &job) >= 0 && id != 0)
            connection.waitForJob(job);
    }
    return mainPIDOf(connection, path);
}

} // namespace tallowick
