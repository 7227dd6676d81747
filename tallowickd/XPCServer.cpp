#include "tallowickd/XPCServer.hpp"

namespace tallowick {

XPCServer::XPCServer(std::shared_ptr<Engine> engine, std::filesystem::path socketPath, ListenerOptions options,
                     PeerLimits limits)
    : engine_(std::move(engine)),
      listener_(engine_->executor(), std::move(socketPath), std::move(options)),
      peers_(PeerService::create(engine_, limits))
{
}

void XPCServer::start()
{
    std::shared_ptr<PeerService> peers = peers_;
    listener_.start([peers](std::shared_ptr<Connection> connection) { peers->serve(std::move(connection)); },
                    [peers](const std::string& reason) { peers->refused(reason); });
}

} // namespace tallowick
