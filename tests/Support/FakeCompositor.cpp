/*
 * Runs a minimal Wayland server: a libwayland-server display whose event loop runs on a thread of
 * its own. The loop offers a seat and, optionally, the idle notifier. Each request a client makes
 * is handled on that thread. The test thread reaches that state only through onServer(): it queues
 * a packaged task under the mutex and writes to an eventfd the loop watches. runTasks() then runs
 * the queued tasks on the loop thread and flushes their events to the clients. Notification
 * resources are kept in a list for idle() and resume(), and the time-out list keeps every request
 * ever made.
 */
#include "Support/FakeCompositor.hpp"

#include "ext-idle-notify-v1-server-protocol.h"
#include <wayland-server.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tallowick::test {

// Only tasks is touched by both threads, under mutex; socket and the handles are set in the
// constructor before the thread starts, and the lists are used only on the loop thread.
struct FakeCompositor::Server {
    wl_display* display = nullptr;
    int wake = -1;
    wl_event_source* wakeSource = nullptr;
    std::mutex mutex;
    std::deque<std::packaged_task<void()>> tasks;
    std::vector<wl_resource*> notifications;
    std::vector<std::uint32_t> timeouts;
    std::string socket;
    std::thread thread;
};

namespace {

using Server = FakeCompositor::Server;

Server* serverOf(wl_resource* resource) { return static_cast<Server*>(wl_resource_get_user_data(resource)); }

void destroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// The seat has no devices; nothing asks for them.
void noDevice(wl_client*, wl_resource*, std::uint32_t) {}
const struct wl_seat_interface seatRequests = {noDevice, noDevice, noDevice, destroyResource};

void bindSeat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    // The version is clamped to 5, the version the seat global is advertised with.
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(std::min(version, 5u)), id);
    wl_resource_set_implementation(seat, &seatRequests, data, nullptr);
    // Capabilities 0 offer no pointer, keyboard or touch, so the noDevice handlers never have to
    // create anything.
    wl_seat_send_capabilities(seat, 0);
}

const struct ext_idle_notification_v1_interface notificationRequests = {destroyResource};

void forgetNotification(wl_resource* notification) {
    auto& list = serverOf(notification)->notifications;
    // Removing the resource when it is destroyed keeps idle() and resume() from sending to a freed
    // resource; its time-out stays in timeouts.
    list.erase(std::remove(list.begin(), list.end(), notification), list.end());
}

// The seat argument is ignored, and each notification gets the same idled and resumed events
// whatever its time-out.
void getNotification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout, wl_resource*) {
    Server* server = serverOf(notifier);
    wl_resource* notification = wl_resource_create(client, &ext_idle_notification_v1_interface, 1, id);
    wl_resource_set_implementation(notification, &notificationRequests, server, forgetNotification);
    server->notifications.push_back(notification);
    server->timeouts.push_back(timeout);
}

const struct ext_idle_notifier_v1_interface notifierRequests = {destroyResource, getNotification};

void bindNotifier(wl_client* client, void* data, std::uint32_t, std::uint32_t id) {
    wl_resource* notifier = wl_resource_create(client, &ext_idle_notifier_v1_interface, 1, id);
    wl_resource_set_implementation(notifier, &notifierRequests, data, nullptr);
}

int runTasks(int fd, std::uint32_t, void* data) {
    auto* server = static_cast<Server*>(data);
    std::uint64_t count = 0;
    // Reading resets the eventfd counter so the loop stops seeing it readable; several writes
    // cause one wake-up, and the loop below runs every queued task.
    [[maybe_unused]] const ssize_t drained = ::read(fd, &count, sizeof count);
    for (;;) {
        std::packaged_task<void()> task;
        {
            // The lock is held only to pop a task, so the test thread can queue more while one
            // runs.
            std::lock_guard lock(server->mutex);
            if (server->tasks.empty())
                break;
            task = std::move(server->tasks.front());
            server->tasks.pop_front();
        }
        // Running the task completes its future and releases the onServer() call waiting on it.
        task();
    }
    // Events that tasks send wait in client buffers until flushed; flushing here means idle()
    // returns after the events are written.
    wl_display_flush_clients(server->display);
    return 0;
}

} // namespace

FakeCompositor::FakeCompositor(Options options) : server_(std::make_unique<Server>()) {
    Server& server = *server_;
    server.display = wl_display_create();
    if (!server.display)
        return;
    server.socket = (folder_.path() / "wayland-test").string();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte as a terminator; a longer path would be cut.
    std::strncpy(address.sun_path, server.socket.c_str(), sizeof address.sun_path - 1);
    // The conditions short-circuit, so a failed socket() skips bind. On success the display takes
    // over the descriptor. On failure the cleared socket path makes ok() false.
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 8) != 0 || wl_display_add_socket_fd(server.display, listening) != 0) {
        if (listening >= 0)
            ::close(listening);
        server.socket.clear();
        return;
    }
    wl_global_create(server.display, &wl_seat_interface, 5, &server, bindSeat);
    if (options.idleNotify)
        wl_global_create(server.display, &ext_idle_notifier_v1_interface, 1, &server, bindNotifier);
    server.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server.wakeSource = wl_event_loop_add_fd(wl_display_get_event_loop(server.display), server.wake,
                                             WL_EVENT_READABLE, runTasks, &server);
    // wl_display_run blocks until wl_display_terminate is called.
    server.thread = std::thread([display = server.display] { wl_display_run(display); });
}

FakeCompositor::~FakeCompositor() {
    Server& server = *server_;
    if (server.thread.joinable()) {
        // Both calls run as a task on the loop thread, so client teardown does not race the loop,
        // and wl_display_run returns after this task, letting join finish.
        onServer([&] {
            wl_display_destroy_clients(server.display);
            wl_display_terminate(server.display);
        });
        server.thread.join();
    }
    // The display frees the sources of its loop only once removed.
    if (server.wakeSource)
        wl_event_source_remove(server.wakeSource);
    if (server.display)
        wl_display_destroy(server.display);
    if (server.wake >= 0)
        ::close(server.wake);
}

// The thread is started only after the socket is set up, so both checks must hold.
bool FakeCompositor::ok() const { return server_->thread.joinable() && !server_->socket.empty(); }

std::string FakeCompositor::socket() const { return server_->socket; }

void FakeCompositor::onServer(const std::function<void()>& task) {
    std::packaged_task<void()> packaged(task);
    std::future<void> done = packaged.get_future();
    {
        std::lock_guard lock(server_->mutex);
        server_->tasks.push_back(std::move(packaged));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(server_->wake, &one, sizeof one);
    done.wait();
}

std::vector<std::uint32_t> FakeCompositor::notifications() {
    std::vector<std::uint32_t> timeouts;
    // The copy is taken on the loop thread, so it cannot race getNotification appending.
    onServer([&] { timeouts = server_->timeouts; });
    return timeouts;
}

void FakeCompositor::idle() {
    onServer([&] {
        for (wl_resource* notification : server_->notifications)
            ext_idle_notification_v1_send_idled(notification);
    });
}

void FakeCompositor::resume() {
    onServer([&] {
        for (wl_resource* notification : server_->notifications)
            ext_idle_notification_v1_send_resumed(notification);
    });
}

void FakeCompositor::disconnectClients() {
    // Destroying the clients destroys their notifications, which forgetNotification drops from the
    // list.
    onServer([&] { wl_display_destroy_clients(server_->display); });
}

} // namespace tallowick::test
