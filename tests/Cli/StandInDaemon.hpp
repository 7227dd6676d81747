#pragma once

// A stand-in daemon on the development socket of a private runtime
// directory, for running the real tool against it: it answers every request
// with one reply and keeps the last request it read.

#include "Support/ChildProcess.hpp"
#include "TallowickKit/IPC/Listener.hpp"
#include "TallowickKit/IPC/Messages.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tallowick::test {

class StandInDaemon : public ::testing::Test {
protected:
    // The loop's thread goes first: its handlers use the members below.
    void TearDown() override { loop_.stop(); }

    // Answers every request with `reply` and keeps the last request; a later
    // call changes the reply of the running stand-in.
    void serve(DaemonResponse reply) {
        {
            std::lock_guard lock(mutex_);
            reply_ = std::move(reply);
        }
        if (listener_)
            return;
        listener_ = std::make_unique<Listener>(loop_.executor(),
                                               dir_.path() / "com.copperfen.Tallowick.daemon.dev.sock");
        listener_->start([this](std::shared_ptr<Connection> connection) {
            connection->start({[this](std::string bytes, Reply r) {
                                   std::string answer;
                                   {
                                       std::lock_guard lock(mutex_);
                                       received_ = XPCCodec::decode<DaemonRequest>(bytes);
                                       answer = XPCCodec::encode(*reply_);
                                   }
                                   r.send(std::move(answer));
                               },
                               {}});
        });
    }

    // The tool in development mode against this stand-in; `environment`
    // adds "NAME=value" entries.
    ChildResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
        ChildOptions options;
        options.extraEnvironment = {"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + dir_.path().string()};
        options.extraEnvironment.insert(options.extraEnvironment.end(), environment.begin(), environment.end());
        return runCli(arguments, options);
    }

    // As run(), in a private mount namespace whose user database gives this
    // user the home directory `home`, so the development data root lies
    // below it. Empty when namespaces are not available (not root).
    std::optional<ChildResult> runWithHome(const std::filesystem::path& home,
                                           const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment = {}) {
        if (::geteuid() != 0)
            return std::nullopt;
        const std::filesystem::path passwd = dir_.path() / "passwd";
        writeUserDatabase(passwd, home);
        std::vector<std::string> wrapped = {"-m", "--", "/bin/sh", "-c",
                                            "mount --bind \"$1\" /etc/passwd || exit 97; shift; exec \"$@\"",
                                            "sh", passwd.string(), cliPath()};
        wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
        ChildOptions options;
        options.extraEnvironment = {"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + dir_.path().string()};
        options.extraEnvironment.insert(options.extraEnvironment.end(), environment.begin(), environment.end());
        ChildResult result = runChild("/usr/bin/unshare", wrapped, options);
        if (result.status == 97)
            return std::nullopt;
        return result;
    }

    std::optional<DaemonRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    tallowick::testing::TempDirectory dir_;
    tallowick::testing::LoopThread loop_;
    std::unique_ptr<Listener> listener_;
    std::mutex mutex_;
    std::optional<DaemonResponse> reply_;
    std::optional<DaemonRequest> received_;

private:
    // A copy of /etc/passwd in which this user's home directory is `home`.
    static void writeUserDatabase(const std::filesystem::path& file, const std::filesystem::path& home) {
        std::ifstream in("/etc/passwd");
        std::ofstream out(file);
        const std::string uid = std::to_string(::geteuid());
        std::string line;
        while (std::getline(in, line)) {
            // name:password:uid:gid:gecos:home:shell, empty fields kept.
            std::vector<std::string> parts(1);
            for (char c : line) {
                if (c == ':')
                    parts.emplace_back();
                else
                    parts.back() += c;
            }
            if (parts.size() == 7 && parts[2] == uid)
                parts[5] = home.string();
            for (std::size_t i = 0; i < parts.size(); ++i)
                out << (i ? ":" : "") << parts[i];
            out << '\n';
        }
    }
};

} // namespace tallowick::test
