#include "Tallowick/DaemonLink.hpp"

#include <asio/co_spawn.hpp>

#include <exception>

namespace tallowick {

DaemonLink::DaemonLink()
    : DaemonLink([](asio::any_io_executor executor) { return std::make_unique<DaemonClient>(executor); }) {}

DaemonLink::DaemonLink(ClientFactory factory)
    : factory_(std::move(factory)), work_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}

DaemonLink::~DaemonLink() {
    // A pending send is held by its connection, which the exchange's client
    // holds in turn: only closing the connection breaks that circle.
    asio::post(loop_, [this] {
        for (DaemonClient* client : clients_)
            client->close();
    });
    // The loop runs out of work once every exchange has ended.
    work_.reset();
    thread_.join();
}

// The frame owns the client and the exchange, so both live exactly as long
// as the exchange runs.
asio::awaitable<void> DaemonLink::run(Exchange exchange) {
    std::unique_ptr<DaemonClient> client = factory_(loop_.get_executor());
    clients_.insert(client.get());
    try {
        co_await exchange(*client);
    } catch (...) {
    }
    clients_.erase(client.get());
}

void DaemonLink::start(Exchange exchange) {
    asio::co_spawn(loop_, run(std::move(exchange)),
                   [](std::exception_ptr) {
                       // The exchanges report their own failures to the
                       // window; anything else has nowhere to go.
                   });
}

} // namespace tallowick
