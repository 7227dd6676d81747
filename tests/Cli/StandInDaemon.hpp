#pragma once

// A stand-in daemon on the development socket of a private runtime
// directory, for running the real tool against it: it answers every request
// with one reply and keeps the last request it read.

#include "Support/ChildProcess.hpp"
#include "TallowickKit/IPC/Listener.hpp"
#include "TallowickKit/IPC/Messages.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::test {

class StandInDaemon : public ::testing::Test {
protected:
    // Answers every request with `reply` and keeps the last request.
    void serve(DaemonResponse reply) {
        listener_ = std::make_unique<Listener>(loop_.executor(),
                                               dir_.path() / "com.copperfen.Tallowick.daemon.dev.sock");
        listener_->start([this, reply](std::shared_ptr<Connection> connection) {
            connection->start({[this, reply](std::string bytes, Reply r) {
                                   {
                                       std::lock_guard lock(mutex_);
                                       received_ = XPCCodec::decode<DaemonRequest>(bytes);
                                   }
                                   r.send(XPCCodec::encode(reply));
                               },
                               {}});
        });
    }

    ChildResult run(const std::vector<std::string>& arguments) {
        ChildOptions options;
        options.extraEnvironment = {"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + dir_.path().string()};
        return runCli(arguments, options);
    }

    std::optional<DaemonRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    tallowick::testing::TempDirectory dir_;
    tallowick::testing::LoopThread loop_;
    std::unique_ptr<Listener> listener_;
    std::mutex mutex_;
    std::optional<DaemonRequest> received_;
};

} // namespace tallowick::test
