#pragma once

// The daemon's only door: the listener on the service socket, and the
// service that serves each connection it accepts (PeerService: places,
// charges, turns, dispatch to the engine, replies).

#include "tallowickd/Engine.hpp"
#include "tallowickd/PeerService.hpp"

#include "TallowickKit/IPC/Listener.hpp"

#include <filesystem>
#include <memory>

namespace tallowick {

class XPCServer {
public:
    // Binds the socket (clients that come early wait in the backlog); does
    // not accept yet. Throws ListenerError.
    XPCServer(std::shared_ptr<Engine> engine, std::filesystem::path socketPath, ListenerOptions options,
              PeerLimits limits = {});

    // Starts accepting; called once the engine has started.
    void start();

    const std::filesystem::path& socketPath() const { return listener_.path(); }
    const PeerService& peers() const { return *peers_; }
    PeerService& peers() { return *peers_; }

private:
    std::shared_ptr<Engine> engine_;
    Listener listener_;
    std::shared_ptr<PeerService> peers_;
};

} // namespace tallowick
