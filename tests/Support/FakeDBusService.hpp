#pragma once

// A stand-in for a desktop or system service on a private bus: a small
// python3-dbus program (fakes/dbus_fake.py) that owns the given names,
// answers the described methods and properties, records every call, and
// emits signals when told to. The description is JSON; see the script.
//
//     FakeDBusService sessionManager(bus.address(), R"({
//         "names": ["org.gnome.SessionManager"],
//         "methods": {"/org/gnome/SessionManager org.gnome.SessionManager.Logout": {}}})");
//     ASSERT_TRUE(sessionManager.ok()) << sessionManager.failure();
//     ... the code under test calls Logout(1) ...
//     EXPECT_EQ(sessionManager.calls("Logout").at(0).args, "[1]");

#include "Support/BackgroundProcess.hpp"
#include "Support/TempDirectory.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

struct FakeCall {
    std::string path;
    std::string interface;
    std::string member;
    std::string args;  // the arguments as a compact JSON array
};

class FakeDBusService {
public:
    // `runAs`: a command that runs the service as the bus's user (for
    // example setpriv's arguments), for a bus that only its user may join.
    FakeDBusService(const std::string& busAddress, const std::string& descriptionJSON,
                    const std::vector<std::string>& runAs = {});

    // Whether it owns its names and listens; failure() says why not.
    bool ok() const { return ok_; }
    const std::string& failure() const { return failure_; }

    // The calls received so far, in order; with a member name only those.
    std::vector<FakeCall> calls(const std::string& member = {}) const;

    // Sends a signal; `argsJSON` is a JSON array typed by `signature`.
    bool emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                    const std::string& signature, const std::string& argsJSON);

    // Changes a property and emits PropertiesChanged for it.
    bool setProperty(const std::string& path, const std::string& interface, const std::string& name,
                     const std::string& valueJSON);

    // Replaces how one method answers ("/path interface.Member").
    bool setMethod(const std::string& key, const std::string& replyJSON);

    // Answers the oldest call held by a method described {"hold": true}, as
    // `replyJSON` describes; false when no call of it waits.
    bool release(const std::string& key, const std::string& replyJSON);

    // The script, for tests that start it in another way.
    static std::string scriptPath();

private:
    bool command(const std::string& json);

    TempDirectory folder_{"tallowick-fake"};
    std::unique_ptr<BackgroundProcess> process_;
    bool ok_ = false;
    std::string failure_;
};

} // namespace tallowick::test
