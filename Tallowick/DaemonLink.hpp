#pragma once

// How the status app talks to the daemon without ever blocking its window.
// The daemon client is asynchronous on Asio; the app's state lives on Qt's
// main thread. A DaemonLink runs one Asio event loop on a thread of its own:
// each exchange gets a DaemonClient (and with it a connection) of its own on
// that loop, and hands what it learns back to the main thread with
// postToMainThread(). Exchanges may overlap; nothing here waits for one.
//
//     link.start([self = QPointer(this)](DaemonClient& client) {
//         return pingOnce(client, self);  // a coroutine taking its arguments by value
//     });

#include "TallowickKit/IPC/DaemonClient.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <QPointer>

#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace tallowick {

class DaemonLink {
public:
    // Makes the client of one exchange on the link's loop.
    using ClientFactory = std::function<std::unique_ptr<DaemonClient>(asio::any_io_executor)>;
    // One exchange: sends its requests over the client it is given, which
    // lives until the returned coroutine has ended.
    using Exchange = std::function<asio::awaitable<void>(DaemonClient&)>;

    // This installation's daemon (its socket in the current mode).
    DaemonLink();
    // A daemon of the caller's choice, e.g. a test's socket.
    explicit DaemonLink(ClientFactory factory);

    // Closes the connections of the exchanges still waiting for a reply, so
    // each ends with its failure (which a destroyed target never sees), then
    // joins the thread.
    ~DaemonLink();
    DaemonLink(const DaemonLink&) = delete;
    DaemonLink& operator=(const DaemonLink&) = delete;

    // Starts an exchange on the link's thread and returns at once. Any
    // exception that escapes the exchange ends it silently.
    void start(Exchange exchange);

private:
    asio::awaitable<void> run(Exchange exchange);

    ClientFactory factory_;
    // The clients of the running exchanges; used on the loop's thread only.
    std::set<DaemonClient*> clients_;
    asio::io_context loop_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Runs `update` on the Qt main thread with the object, unless the object has
// been destroyed by then. Safe from any thread; the pointer must have been
// taken on the main thread.
template <class T, class F>
void postToMainThread(QPointer<T> target, F update);

} // namespace tallowick

#include <QCoreApplication>
#include <QMetaObject>

namespace tallowick {

template <class T, class F>
void postToMainThread(QPointer<T> target, F update) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [target, update = std::move(update)]() mutable {
            if (T* object = target.data())
                update(*object);
        },
        Qt::QueuedConnection);
}

} // namespace tallowick
