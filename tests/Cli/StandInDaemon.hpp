#pragma once

// The real tool against a stand-in daemon on the development socket of a
// private runtime directory: the stand-in answers every request with one
// reply and keeps the last request it read.

#include "Support/ChildProcess.hpp"
#include "Support/StandInServer.hpp"

#include "IPC/IPCTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tallowick::test {

class StandInDaemon : public ::testing::Test {
protected:
    // Answers every request with `reply`; a later call changes the reply of
    // the running stand-in.
    void serve(DaemonResponse reply) {
        server_.start([reply = std::move(reply)](const DaemonRequest&) { return std::optional<DaemonResponse>(reply); });
    }

    // The tool in development mode against this stand-in; `environment`
    // adds "NAME=value" entries.
    ChildResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
        ChildOptions options;
        options.extraEnvironment = {"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + dir_.path().string()};
        options.extraEnvironment.insert(options.extraEnvironment.end(), environment.begin(), environment.end());
        return runCli(arguments, options);
    }

    // What a private mount namespace puts in place before the tool runs:
    // `source` bound over `target`, or a fresh tmpfs when source is "tmpfs".
    struct Mount {
        std::string source;
        std::filesystem::path target;
    };

    // The program and arguments that run the tool in a private mount
    // namespace (unshare and a shell that mounts, then execs the tool, so
    // the process is the tool itself). Empty when namespaces are not
    // available (not root).
    std::optional<std::vector<std::string>> isolatedCommand(const std::vector<Mount>& mounts,
                                                            const std::vector<std::string>& arguments) {
        if (::geteuid() != 0)
            return std::nullopt;
        std::vector<std::string> command = {
            "/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
            "while [ \"$1\" != -- ]; do"
            "  if [ \"$1\" = tmpfs ]; then mount -t tmpfs tmpfs \"$2\"; else mount --bind \"$1\" \"$2\"; fi"
            "  || exit 97; shift 2; done; shift; exec \"$@\"",
            "sh"};
        for (const Mount& mount : mounts) {
            command.push_back(mount.source);
            command.push_back(mount.target.string());
        }
        command.push_back("--");
        command.push_back(cliPath());
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    // As run(), in a private mount namespace with `mounts` in place; in
    // development mode unless told otherwise. Empty when namespaces are not
    // available.
    std::optional<ChildResult> runIsolated(const std::vector<Mount>& mounts, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment = {}, bool devMode = true) {
        std::optional<std::vector<std::string>> command = isolatedCommand(mounts, arguments);
        if (!command)
            return std::nullopt;
        ChildOptions options;
        options.extraEnvironment = {"XDG_RUNTIME_DIR=" + dir_.path().string()};
        if (devMode)
            options.extraEnvironment.push_back("TALLOWICK_DEV=1");
        options.extraEnvironment.insert(options.extraEnvironment.end(), environment.begin(), environment.end());
        ChildResult result = runChild(command->front(), {command->begin() + 1, command->end()}, options);
        if (result.status == 97)
            return std::nullopt;
        return result;
    }

    // The mount that gives this user the home directory `home` (a copy of
    // the user database bound over /etc/passwd), so that the development
    // data root lies below it.
    Mount homeAt(const std::filesystem::path& home) {
        const std::filesystem::path passwd = dir_.path() / "passwd";
        writeUserDatabase(passwd, home);
        return {passwd.string(), "/etc/passwd"};
    }

    // The XDG folders of the test's own environment are cleared, so the
    // development folders take their defaults below `home`.
    std::optional<ChildResult> runWithHome(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment = {}) {
        std::vector<std::string> variables = {"XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="};
        variables.insert(variables.end(), environment.begin(), environment.end());
        return runIsolated({homeAt(home)}, arguments, variables);
    }

    // The last request the stand-in read.
    std::optional<DaemonRequest> received() {
        std::vector<DaemonRequest> all = server_.received();
        if (all.empty())
            return std::nullopt;
        return all.back();
    }

    tallowick::testing::TempDirectory dir_;
    StandInServer server_{dir_.path() / "com.copperfen.Tallowick.daemon.dev.sock"};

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
