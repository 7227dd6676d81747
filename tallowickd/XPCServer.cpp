#include "tallowickd/XPCServer.hpp"

namespace tallowick {

XPCServer::XPCServer(std::shared_ptr<Engine> engine, std::filesystem::path socketPath, ListenerOptions options,
                     PeerLimits limits)
    : engine_(std::move(engine)),
      listener_(engine_->executor(), std::move(socketPath), std::move(options)),
      peers_(PeerService::create(engine_, limits))
{
    engine_->whenConfigurationLoaded([weak = std::weak_ptr<PeerService>(peers_)] {
        if (const auto peers = weak.lock())
            peers->settleHeap();
    });
    // A user's runs that a restart of the daemon brings back are its own
    // again, charged as they were.
    engine_->chargeRestoredRunsWith([weak = std::weak_ptr<PeerService>(peers_)](std::uint32_t uid, std::size_t bytes) {
        const auto peers = weak.lock();
        return peers ? peers->restoredCharge(uid, bytes) : Ledger::Charge();
    });
}

void XPCServer::start()
{
    std::shared_ptr<PeerService> peers = peers_;
    // The daemon at rest, before anybody is served.
    peers->settleHeap();
    listener_.start([peers](std::shared_ptr<Connection> connection) { peers->serve(std::move(connection)); },
                    [peers](const std::string& reason) { peers->refused(reason); });
}

} // namespace tallowick
