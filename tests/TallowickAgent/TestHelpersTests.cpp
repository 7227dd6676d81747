// The shared helpers every desktop test stands on: a display of its own, a
// private bus, and fake services that answer and record.

#include "Support/ChildProcess.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

namespace tallowick::test {
namespace {

// Puts the bus address, --print-reply and a 20-second reply timeout ahead of the caller's
// arguments, so dbus-send reads them as options before the destination and path, and each reply is
// printed to stdout for the tests to search.
ChildResult dbusSend(const PrivateBus& bus, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--bus=" + bus.address(), "--print-reply", "--reply-timeout=20000"});
    return runChild(findProgram("dbus-send"), arguments);
}

TEST(TestHelpers, TwoDisplaysGetTheirOwnNumbersAndAWindowManagerWhenAsked) {
    VirtualDisplay plain;
    VirtualDisplay managed({.windowManager = true});
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(managed.ok());
    EXPECT_NE(plain.name(), managed.name());
    ChildOptions options;
    options.extraEnvironment = {"DISPLAY=" + managed.name()};
    // xprop prints "window id" for this root property only when a window manager has set it, so
    // only the managed display passes.
    ChildResult check = runChild(findProgram("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}, options);
    EXPECT_NE(check.out.find("window id"), std::string::npos) << check.out << check.err;
}

TEST(TestHelpers, AFakeServiceAnswersRecordsAndSignals) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    FakeDBusService fake(bus.address(), R"({
        "names": ["org.example.Fake"],
        "methods": {"/org/example org.example.Fake.Echo": {
            "cases": [{"args": ["two"], "signature": "u", "reply": [2]}],
            "signature": "s", "reply": ["other"]},
          "/org/example org.example.Fake.Fail": {"error": ["org.example.Error.Nope", "refused"]}},
        "properties": {"/org/example org.example.Fake": {"Locked": {"signature": "b", "value": true}}}})");
    ASSERT_TRUE(fake.ok()) << fake.failure();

    // The argument "two" matches the listed case, so the reply is its uint32 2; any other argument
    // falls to the method's default string reply.
    ChildResult two = dbusSend(bus, {"--dest=org.example.Fake", "/org/example", "org.example.Fake.Echo", "string:two"});
    EXPECT_NE(two.out.find("uint32 2"), std::string::npos) << two.out << two.err;
    ChildResult other = dbusSend(bus, {"--dest=org.example.Fake", "/org/example", "org.example.Fake.Echo", "string:x"});
    EXPECT_NE(other.out.find("string \"other\""), std::string::npos) << other.out;
    // A method described only by an error replies with that error, and dbus-send prints its
    // message on stderr.
    ChildResult fail = dbusSend(bus, {"--dest=org.example.Fake", "/org/example", "org.example.Fake.Fail"});
    EXPECT_NE(fail.err.find("refused"), std::string::npos) << fail.err;
    ChildResult locked = dbusSend(bus, {"--dest=org.example.Fake", "/org/example",
                                        "org.freedesktop.DBus.Properties.Get", "string:org.example.Fake",
                                        "string:Locked"});
    EXPECT_NE(locked.out.find("boolean true"), std::string::npos) << locked.out;

    const auto calls = fake.calls();
    // The Properties.Get call is recorded as well, which makes four calls, kept in the order they
    // came.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].member, "Echo");
    // Arguments are recorded as JSON array text.
    EXPECT_EQ(calls[0].args, R"(["two"])");
    EXPECT_EQ(fake.calls("Fail").size(), 1u);
    EXPECT_TRUE(fake.emitSignal("/org/example", "org.example.Fake", "Changed", "s", R"(["now"])"));
    // The new value is passed as JSON text, and the next Get must return it.
    EXPECT_TRUE(fake.setProperty("/org/example", "org.example.Fake", "Locked", "false"));
    locked = dbusSend(bus, {"--dest=org.example.Fake", "/org/example", "org.freedesktop.DBus.Properties.Get",
                            "string:org.example.Fake", "string:Locked"});
    EXPECT_NE(locked.out.find("boolean false"), std::string::npos) << locked.out;
}

} // namespace
} // namespace tallowick::test
