#include "tallowickd/SystemdManager.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace tallowick {

namespace {

constexpr const char* managerName = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* unitPrefix = "/org/freedesktop/systemd1/unit";
// A job of systemd's ends within moments; one that takes longer than this
// means the manager is stuck, and the caller is told so rather than kept.
constexpr std::uint64_t jobWaitMicroseconds = 90u * 1000 * 1000;
constexpr std::uint64_t callMicroseconds = 30u * 1000 * 1000;

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error freed with its holder.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    std::string text(int code) const
    {
        if (sd_bus_error_is_set(&error) && error.message)
            return error.message;
        return std::strerror(code < 0 ? -code : code);
    }
};

[[noreturn]] void fail(const std::string& what, const std::string& reason)
{
    throw SystemdManagerError(what + ": ", reason);
}

void check(int result, const std::string& what)
{
    if (result < 0)
        fail(what, std::strerror(-result));
}

std::uint64_t now()
{
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000u + static_cast<std::uint64_t>(time.tv_nsec) / 1000u;
}

// One connection to the manager, subscribed to the ends of its jobs.
class Connection {
public:
    explicit Connection(const SystemdAddress& manager)
    {
        sd_bus* raw = nullptr;
        check(sd_bus_new(&raw), "Cannot reach systemd");
        bus_.reset(raw);
        check(sd_bus_set_address(raw, manager.address.c_str()), "Cannot reach systemd at " + manager.address);
        if (manager.isBus)
            check(sd_bus_set_bus_client(raw, 1), "Cannot reach systemd at " + manager.address);
        check(sd_bus_start(raw), "Cannot reach systemd at " + manager.address);
        sd_bus_slot* slot = nullptr;
        check(sd_bus_match_signal(raw, &slot, manager.isBus ? managerName : nullptr, managerPath, managerInterface,
                                  "JobRemoved", &Connection::jobRemoved, this),
              "Cannot follow systemd's jobs");
        slot_.reset(slot);
        BusError error;
        sd_bus_message* reply = nullptr;
        const int subscribed = sd_bus_call_method(raw, managerName, managerPath, managerInterface, "Subscribe",
                                                  &error.error, &reply, "");
        sd_bus_message_unref(reply);
        // Already subscribed is no reason to stop.
        if (subscribed < 0 && !sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.AlreadySubscribed"))
            fail("Cannot follow systemd's jobs", error.text(subscribed));
    }

    sd_bus* get() const { return bus_.get(); }

    // Waits until systemd reports the end of the job; its result ("done",
    // "failed", ...).
    std::string waitForJob(const std::string& job)
    {
        const std::uint64_t deadline = now() + jobWaitMicroseconds;
        for (;;) {
            if (const auto ended = ended_.find(job); ended != ended_.end())
                return ended->second;
            const int processed = sd_bus_process(bus_.get(), nullptr);
            check(processed, "Lost systemd while waiting for job " + job);
            if (processed > 0)
                continue;
            const std::uint64_t at = now();
            if (at >= deadline)
                fail("systemd did not finish job " + job, "no answer in 90 s");
            const int waited = sd_bus_wait(bus_.get(), deadline - at);
            if (waited < 0 && waited != -EINTR)
                check(waited, "Lost systemd while waiting for job " + job);
        }
    }

    std::string unitPath(const std::string& unit) const
    {
        char* path = nullptr;
        check(sd_bus_path_encode(unitPrefix, unit.c_str(), &path), "Cannot name unit " + unit);
        std::string text = path;
        std::free(path);
        return text;
    }

private:
    static int jobRemoved(sd_bus_message* message, void* self, sd_bus_error*)
    {
        std::uint32_t id = 0;
        const char* job = nullptr;
        const char* unit = nullptr;
        const char* result = nullptr;
        if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0)
            static_cast<Connection*>(self)->ended_[job] = result;
        return 0;
    }

    Bus bus_;
    Slot slot_;
    // Every job end seen, by job path: the one awaited may come before the
    // reply that names it.
    std::map<std::string, std::string> ended_;
};

void appendProperty(sd_bus_message* message, const char* name, const char* type, auto value)
{
    check(sd_bus_message_append(message, "(sv)", name, type, value), "Cannot describe the unit");
}

pid_t mainPIDOf(Connection& connection, const std::string& path)
{
    BusError error;
    std::uint32_t pid = 0;
    const int got = sd_bus_get_property_trivial(connection.get(), managerName, path.c_str(),
                                                "org.freedesktop.systemd1.Service", "MainPID", &error.error, 'u',
                                                &pid);
    if (got < 0) {
        // A unit systemd does not know has no process.
        if (sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.NoSuchUnit") ||
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_PROPERTY))
            return 0;
        fail("Cannot ask systemd about " + path, error.text(got));
    }
    return static_cast<pid_t>(pid);
}

} // namespace

bool SystemdManager::booted()
{
    return sd_booted() > 0;
}

pid_t SystemdManager::startTransientService(const SystemdAddress& manager, const TransientService& service)
{
    Connection connection(manager);
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(connection.get(), &raw, managerName, managerPath, managerInterface,
                                         "StartTransientUnit"),
          "Cannot start " + service.name);
    Message message(raw);
    sd_bus_message* m = message.get();
    const std::string what = "Cannot start " + service.name;
    check(sd_bus_message_append(m, "ss", service.name.c_str(), "fail"), what);
    check(sd_bus_message_open_container(m, 'a', "(sv)"), what);
    appendProperty(m, "Description", "s", service.description.c_str());
    // Started once its program runs, so that a program that cannot run
    // fails the start.
    appendProperty(m, "Type", "s", "exec");
    appendProperty(m, "CollectMode", "s", "inactive-or-failed");
    appendProperty(m, "WorkingDirectory", "s", "/");
    appendProperty(m, "KillMode", "s", "control-group");
    appendProperty(m, "RuntimeMaxUSec", "t", static_cast<std::uint64_t>(service.runtimeMax.count()));
    appendProperty(m, "TimeoutStopUSec", "t", static_cast<std::uint64_t>(service.stopTimeout.count()));
    check(sd_bus_message_open_container(m, 'r', "sv"), what);
    check(sd_bus_message_append(m, "s", "ExecStart"), what);
    check(sd_bus_message_open_container(m, 'v', "a(sasb)"), what);
    check(sd_bus_message_open_container(m, 'a', "(sasb)"), what);
    check(sd_bus_message_open_container(m, 'r', "sasb"), what);
    check(sd_bus_message_append(m, "s", service.command.at(0).c_str()), what);
    std::vector<char*> argv;
    for (const std::string& word : service.command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    check(sd_bus_message_append_strv(m, argv.data()), what);
    check(sd_bus_message_append(m, "b", 0), what);
    for (int level = 0; level < 4; ++level)
        check(sd_bus_message_close_container(m), what);
    check(sd_bus_message_close_container(m), what);
    check(sd_bus_message_append(m, "a(sa(sv))", 0), what);

    BusError error;
    sd_bus_message* replyRaw = nullptr;
    const int called = sd_bus_call(connection.get(), m, callMicroseconds, &error.error, &replyRaw);
    Message reply(replyRaw);
    if (called < 0)
        fail(what, error.text(called));
    const char* job = nullptr;
    check(sd_bus_message_read(reply.get(), "o", &job), what);
    const std::string result = connection.waitForJob(job);
    if (result != "done")
        fail(what, "its start job ended " + result);
    return mainPIDOf(connection, connection.unitPath(service.name));
}

pid_t SystemdManager::mainProcess(const SystemdAddress& manager, const std::string& unit)
{
    Connection connection(manager);
    const std::string path = connection.unitPath(unit);
    BusError error;
    sd_bus_message* replyRaw = nullptr;
    const int got = sd_bus_get_property(connection.get(), managerName, path.c_str(), "org.freedesktop.systemd1.Unit",
                                        "Job", &error.error, &replyRaw, "(uo)");
    Message reply(replyRaw);
    if (got >= 0) {
        std::uint32_t id = 0;
        const char* job = nullptr;
        if (sd_bus_message_read(reply.get(), "(uo)", &id, &job) >= 0 && id != 0)
            connection.waitForJob(job);
    }
    return mainPIDOf(connection, path);
}

} // namespace tallowick
