// The watch on org.freedesktop.ScreenSaver calls, on a private bus with a
// stand-in of the service, a second name offering the same interface, and
// programs that call either of them as any program of the session can.
//
// Nothing here waits for time: each check waits for an outcome the watch
// can only have reached after the calls before it (a later inhibition of
// the same caller showing up), since the bus hands one caller's messages
// to the watch in the order they were sent.

#include "TallowickAgent/ScreenSaverInhibitions.hpp"

#include "Support/BackgroundProcess.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/Polling.hpp"
#include "Support/PrivateBus.hpp"

#include "Support/TempDirectory.hpp"

#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowick {
namespace {

// A program of the session sending ScreenSaver calls
// (fakes/screensaver_caller.py).
class Caller {
public:
    explicit Caller(const std::string& busAddress)
        : process_(std::make_unique<test::BackgroundProcess>(
              "/usr/bin/python3",
              std::vector<std::string>{TALLOWICK_SOURCE_DIR "/tests/Support/fakes/screensaver_caller.py", busAddress},
              test::BackgroundProcess::Options{{}, true})) {
        ready_ = process_->readLine(std::chrono::seconds(30)) == "ready";
        if (ready_)
            name_ = ask("name");
    }

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    pid_t pid() const { return process_->pid(); }

    // One command of the script, and its answer.
    std::string ask(const std::string& command) {
        if (!process_->writeLine(command))
            return "gone";
        return process_->readLine(std::chrono::seconds(30)).value_or("no answer");
    }

    // Leaves the bus.
    void leave() { process_.reset(); }

private:
    std::unique_ptr<test::BackgroundProcess> process_;
    bool ready_ = false;
    std::string name_;
};

using Held = std::vector<std::pair<std::string, std::string>>;  // (bus name, application name)

Held heldBy(const ScreenSaverInhibitions& watch) {
    Held held;
    for (const ScreenSaverInhibitions::Holder& holder : watch.holders())
        held.emplace_back(holder.busName, holder.applicationName);
    return held;
}

bool holds(const ScreenSaverInhibitions& watch, const Caller& caller, const std::string& application) {
    const Held held = heldBy(watch);
    return std::find(held.begin(), held.end(), std::pair(caller.name(), application)) != held.end();
}

constexpr const char* inhibitKey = "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Inhibit";
constexpr const char* unInhibitKey = "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.UnInhibit";

// The service: a cookie of its own for each program name, "Refused" is
// refused, "Held" waits for the test to answer; every UnInhibit succeeds.
constexpr const char* serviceDescription = R"({"names": ["org.freedesktop.ScreenSaver"], "methods": {
    "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Inhibit": {"signature": "u", "reply": [1], "cases": [
        {"args": ["Video player", "Playing"], "signature": "u", "reply": [7]},
        {"args": ["Marker", "Playing"], "signature": "u", "reply": [8]},
        {"args": ["Second marker", "Playing"], "signature": "u", "reply": [9]},
        {"args": ["Refused", "Playing"], "error": ["org.freedesktop.DBus.Error.AccessDenied", "not allowed"]},
        {"args": ["Held", "Playing"], "hold": true}]},
    "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.UnInhibit": {}}})";

class ScreenSaverInhibitionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
        ASSERT_TRUE(service.ok()) << service.failure();
        ASSERT_TRUE(decoy.ok()) << decoy.failure();
        ASSERT_TRUE(test::waitUntil([&] { return watch.watching(); }));
        ASSERT_TRUE(caller.ready() && other.ready());
    }

    test::PrivateBus bus;
    test::FakeDBusService service{bus.address(), serviceDescription};
    // Another name offering the same interface, with cookies that clash
    // with the service's.
    test::FakeDBusService decoy{bus.address(), R"({"names": ["org.example.Decoy"], "methods": {
        "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Inhibit": {"signature": "u", "reply": [7]},
        "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.UnInhibit": {}}})"};
    ScreenSaverInhibitions watch{bus.address()};
    Caller caller{bus.address()};
    Caller other{bus.address()};
};

// Calls sent to another name count for nothing, whichever interface they
// name; calls to the service's unique name count as calls to the service.
TEST_F(ScreenSaverInhibitionsTest, OnlyCallsSentToTheServiceCount) {
    EXPECT_EQ(caller.ask("inhibit org.example.Decoy Decoy player"), "7");
    EXPECT_EQ(caller.ask("inhibit owner Video player"), "7");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Video player"); }));
    EXPECT_EQ(heldBy(watch), (Held{{caller.name(), "Video player"}}));

    // Releasing the same cookie elsewhere leaves the service's inhibition.
    EXPECT_EQ(caller.ask("uninhibit org.example.Decoy 7"), "ok");
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Marker"), "8");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Marker"); }));
    EXPECT_EQ(heldBy(watch), (Held{{caller.name(), "Video player"}, {caller.name(), "Marker"}}));
    EXPECT_EQ(watch.callsAwaitingAnswer(), 0u);
}

TEST_F(ScreenSaverInhibitionsTest, ARefusedInhibitHoldsNothing) {
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Refused"),
              "error: org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Marker"), "8");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Marker"); }));
    EXPECT_EQ(heldBy(watch), (Held{{caller.name(), "Marker"}}));
    EXPECT_EQ(watch.callsAwaitingAnswer(), 0u);
}

// An inhibition ends only when its own caller's UnInhibit of its cookie
// succeeds: not on another program's UnInhibit of that cookie, even one the
// service accepts, and not on its own UnInhibit that the service refuses.
TEST_F(ScreenSaverInhibitionsTest, OnlyTheHoldersOwnSuccessfulUnInhibitReleasesIt) {
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Video player"), "7");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Video player"); }));

    EXPECT_EQ(other.ask("uninhibit org.freedesktop.ScreenSaver 7"), "ok");
    ASSERT_TRUE(service.setMethod(unInhibitKey, R"({"error": ["org.freedesktop.DBus.Error.Failed", "no"]})"));
    EXPECT_EQ(caller.ask("uninhibit org.freedesktop.ScreenSaver 7"), "error: org.freedesktop.DBus.Error.Failed");
    // Each caller's calls before its marker have been seen once the marker is.
    EXPECT_EQ(other.ask("inhibit org.freedesktop.ScreenSaver Marker"), "8");
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Second marker"), "9");
    EXPECT_TRUE(test::waitUntil(
        [&] { return holds(watch, other, "Marker") && holds(watch, caller, "Second marker"); }));
    EXPECT_TRUE(holds(watch, caller, "Video player"));

    ASSERT_TRUE(service.setMethod(unInhibitKey, "{}"));
    EXPECT_EQ(caller.ask("uninhibit org.freedesktop.ScreenSaver 7"), "ok");
    EXPECT_TRUE(test::waitUntil([&] { return !holds(watch, caller, "Video player"); }));
    EXPECT_EQ(heldBy(watch), (Held{{other.name(), "Marker"}, {caller.name(), "Second marker"}}));
}

// A call waiting for its answer is forgotten once the answer comes, an
// error included.
TEST_F(ScreenSaverInhibitionsTest, CallsAreForgottenWhenAnswered) {
    EXPECT_EQ(caller.ask("send org.freedesktop.ScreenSaver Held 3"), "sent");
    // The watch and the service each get the calls in their own time.
    EXPECT_TRUE(test::waitUntil([&] { return watch.callsAwaitingAnswer() == 3; }));
    ASSERT_TRUE(test::waitUntil([&] { return service.calls("Inhibit").size() == 3; }));

    ASSERT_TRUE(service.release(inhibitKey, R"({"signature": "u", "reply": [11]})"));
    EXPECT_TRUE(test::waitUntil([&] { return watch.callsAwaitingAnswer() == 2; }));
    EXPECT_EQ(heldBy(watch), (Held{{caller.name(), "Held"}}));
    ASSERT_TRUE(service.release(inhibitKey, R"({"error": ["org.freedesktop.DBus.Error.Failed", "no"]})"));
    EXPECT_TRUE(test::waitUntil([&] { return watch.callsAwaitingAnswer() == 1; }));
    ASSERT_TRUE(service.release(inhibitKey, R"({"signature": "u", "reply": [12]})"));
    EXPECT_TRUE(test::waitUntil([&] { return watch.callsAwaitingAnswer() == 0; }));
    EXPECT_EQ(heldBy(watch), (Held{{caller.name(), "Held"}, {caller.name(), "Held"}}));
}

// Calls the service never answers are remembered up to the limit, and
// forgotten with their caller.
TEST_F(ScreenSaverInhibitionsTest, CallsAwaitingAnswerAreBounded) {
    const std::size_t sent = ScreenSaverInhibitions::callsAwaitingAnswerLimit + 40;
    EXPECT_EQ(caller.ask("send org.freedesktop.ScreenSaver Held " + std::to_string(sent)), "sent");
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Marker"), "8");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Marker"); }));
    // The marker's own call pushed out one more of them while it waited.
    EXPECT_EQ(watch.callsAwaitingAnswer(), ScreenSaverInhibitions::callsAwaitingAnswerLimit - 1);

    caller.leave();
    EXPECT_TRUE(test::waitUntil([&] { return watch.callsAwaitingAnswer() == 0 && watch.holders().empty(); }));
}

// Without the service the bus refuses the call itself; that answer ends the
// wait too.
TEST(ScreenSaverInhibitions, CallsTheBusRefusesAreForgotten) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    ScreenSaverInhibitions watch(bus.address());
    ASSERT_TRUE(test::waitUntil([&] { return watch.watching(); }));
    Caller caller(bus.address());
    ASSERT_TRUE(caller.ready());
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Video player"),
              "error: org.freedesktop.DBus.Error.ServiceUnknown");

    test::FakeDBusService service(bus.address(), serviceDescription);
    ASSERT_TRUE(service.ok()) << service.failure();
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Marker"), "8");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Marker"); }));
    EXPECT_EQ(watch.callsAwaitingAnswer(), 0u);
}

// The process behind each holder is known without asking at reading time.
TEST_F(ScreenSaverInhibitionsTest, HoldersComeWithTheirProcess) {
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Video player"), "7");
    std::vector<ScreenSaverInhibitions::Holder> holders;
    EXPECT_TRUE(test::waitUntil([&] {
        holders = watch.holders();
        return holders.size() == 1 && holders.front().pid;
    }));
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders.front().busName, caller.name());
    EXPECT_EQ(holders.front().pid, caller.pid());
}

// Stops a bus (SIGSTOP) and continues it once the test is done with it, or
// after a guard of a minute, so that nothing waiting for it waits for ever.
class StoppedBus {
public:
    explicit StoppedBus(pid_t pid) : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        guard_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::minutes(1), [this] { return continued_; });
            ::kill(pid_, SIGCONT);
        });
    }
    ~StoppedBus() {
        resume();
        guard_.join();
    }

    // Whether the kernel has stopped it.
    bool stopped() const {
        const std::optional<std::string> stat = readSmallFile("/proc/" + std::to_string(pid_) + "/stat");
        return stat && stat->find(") T ") != std::string::npos;
    }

    void resume() {
        {
            const std::lock_guard lock(mutex_);
            continued_ = true;
        }
        wake_.notify_all();
    }

private:
    pid_t pid_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool continued_ = false;
    std::thread guard_;
};

// The bus does not answer at all (its daemon is stopped) when the agent
// starts: making the watch returns without watching, and so does
// destroying it while the bus still does not answer. Once the bus goes on,
// a watch made meanwhile watches.
TEST(ScreenSaverInhibitions, ABusThatDoesNotAnswerHoldsUpNeitherTheStartNorTheEnd) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    StoppedBus stopped(bus.pid());
    ASSERT_TRUE(test::waitUntil([&] { return stopped.stopped(); }));
    {
        ScreenSaverInhibitions given(bus.address());
        EXPECT_FALSE(given.watching());
    }
    ScreenSaverInhibitions watch(bus.address());
    EXPECT_FALSE(watch.watching());
    EXPECT_TRUE(stopped.stopped()) << "the bus went on before the watch was made";

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([&] { return watch.watching(); }));
    Caller caller(bus.address());
    ASSERT_TRUE(caller.ready());
    test::FakeDBusService service(bus.address(), serviceDescription);
    ASSERT_TRUE(service.ok()) << service.failure();
    EXPECT_EQ(caller.ask("inhibit org.freedesktop.ScreenSaver Marker"), "8");
    EXPECT_TRUE(test::waitUntil([&] { return holds(watch, caller, "Marker"); }));
}


// A bus that lets one connection in (the authentication and the start of
// its first message) and then answers nothing more, as a bus daemon that
// stops at that moment does. GDBus waits 25 s for the answer to its first
// call on a connection and cannot be made to give that wait up.
class MuteBus {
public:
    explicit MuteBus(const std::filesystem::path& path) : path_(path) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_.get(), 4) == 0;
        int stop[2];
        ok_ = ok_ && ::pipe2(stop, O_CLOEXEC) == 0;
        if (!ok_)
            return;
        stopRead_.reset(stop[0]);
        stopWrite_.reset(stop[1]);
        thread_ = std::thread([this] { serve(); });
    }
    ~MuteBus() {
        // Its end of the pipe closed, the server stops and closes the
        // client's connection.
        stopWrite_.reset();
        if (thread_.joinable())
            thread_.join();
    }

    bool ok() const { return ok_; }
    std::string address() const { return "unix:path=" + path_.string(); }
    // Whether a client has been let in and has sent its first message.
    bool firstMessageSent() const { return firstMessage_; }
    // Whether a client has closed its connection.
    bool clientLeft() const { return clientLeft_; }

private:
    // Reads what is there, or nothing once told to stop; false at the end.
    bool readSome(int fd, std::string& into) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || fds[1].revents)
            return false;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            clientLeft_ = true;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    void serve() {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || fds[1].revents)
            return;
        const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            return;
        auto say = [&](const std::string& line) { return ::write(client.get(), line.data(), line.size()) > 0; };
        std::string input;
        for (;;) {
            const std::size_t end = input.find("\r\n");
            if (end == std::string::npos) {
                if (!readSome(client.get(), input))
                    return;
                continue;
            }
            std::string line = input.substr(0, end);
            input.erase(0, end + 2);
            if (!line.empty() && line.front() == '\0')
                line.erase(0, 1);
            if (line == "BEGIN")
                break;
            if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA"))
                say("OK 0123456789abcdef0123456789abcdef\r\n");
            else if (line == "AUTH EXTERNAL")
                say("DATA\r\n");
            else if (line == "NEGOTIATE_UNIX_FD")
                say("AGREE_UNIX_FD\r\n");
            else
                say("REJECTED EXTERNAL\r\n");
        }
        while (input.empty() && readSome(client.get(), input)) {
        }
        firstMessage_ = !input.empty();
        // Nothing is answered; the client may still leave.
        while (readSome(client.get(), input)) {
        }
    }

    std::filesystem::path path_;
    UniqueFd listener_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    bool ok_ = false;
    std::atomic<bool> firstMessage_{false};
    std::atomic<bool> clientLeft_{false};
    std::thread thread_;
};

// The bus lets the watch's connection in and then stops answering: the watch
// is made at once, and destroyed at once, while GDBus still waits for the
// bus (25 s): the agent's exit does not wait for it. (The guard on the
// destruction, 10 s, is well below GDBus's wait.)
TEST(ScreenSaverInhibitions, ABusThatStopsAnsweringAfterLettingTheWatchInHoldsUpNeitherTheStartNorTheEnd) {
    test::TempDirectory folder{"tallowick-mute-bus"};
    MuteBus bus(folder / "bus");
    ASSERT_TRUE(bus.ok());
    auto watch = std::make_unique<ScreenSaverInhibitions>(bus.address());
    EXPECT_FALSE(watch->watching());
    ASSERT_TRUE(test::waitUntil([&] { return bus.firstMessageSent(); }));

    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        watch.reset();
        destroyed = true;
    });
    const bool inTime = test::waitUntil([&] { return destroyed.load(); }, std::chrono::seconds(10));
    destroying.join();
    EXPECT_TRUE(inTime) << "destroying the watch waited for the bus";
    EXPECT_FALSE(bus.clientLeft()) << "GDBus gave up on the bus before the watch was destroyed";
}

} // namespace
} // namespace tallowick
