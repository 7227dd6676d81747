#pragma once

// A Wayland compositor of the test's own that offers a seat and the
// idle-notify protocol (ext_idle_notifier_v1) and nothing else: it says
// "idled" and "resumed" when the test tells it to, to every notification a
// client asked for. It serves on a thread of its own, at a socket in a
// private folder whose path a client connects to.
//
//     FakeCompositor compositor;
//     ASSERT_TRUE(compositor.ok());
//     auto watch = WaylandIdle::connect(compositor.socket());
//     compositor.idle();      // "idled" to each notification
//     compositor.resume();    // "resumed"

#include "Support/TempDirectory.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

class FakeCompositor {
public:
    struct Options {
        // Whether the idle-notify protocol is offered (a seat always is).
        bool idleNotify = true;
    };

    FakeCompositor() : FakeCompositor(Options{}) {}
    explicit FakeCompositor(Options options);
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    bool ok() const;
    // The socket's absolute path.
    std::string socket() const;

    // The time-outs (milliseconds) of the notifications clients asked for,
    // in order; asked of the compositor's thread.
    std::vector<std::uint32_t> notifications();
    // Sends "idled", or "resumed", to every notification, and waits until
    // it has been written to the clients.
    void idle();
    void resume();
    // Closes every client's connection, as a compositor that ends does.
    void disconnectClients();

    struct Server;

private:
    // Runs `task` on the compositor's thread and waits for it.
    void onServer(const std::function<void()>& task);

    TempDirectory folder_{"tallowick-compositor"};
    std::unique_ptr<Server> server_;
};

} // namespace tallowick::test
