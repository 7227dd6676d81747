#pragma once

// Pieces the agent tests share: a main loop the test thread pumps, a
// recorder of the process log, stand-ins for the presenter, the desktop
// probes and the desktop services, and a daemon of the test's own that
// speaks the real protocol on a socket in a private folder.

#include "TallowickAgent/ActivityMonitor.hpp"
#include "TallowickAgent/DesktopServices.hpp"
#include "TallowickAgent/RunPresenter.hpp"
#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Listener.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallowick::agenttest {

// Runs as the daemon names them (a hello names no others): for the tests
// in which an agent comes back to the daemon with the runs it still shows.
inline const std::string runOne = "9B1E4A70-0000-4000-8000-000000000001";
inline const std::string runTwo = "9B1E4A70-0000-4000-8000-000000000002";

// Posted work (and, once the application object exists, Qt's events) runs
// when the test thread pumps; nothing else does.
class PumpedLoop final : public MainLoop {
public:
    std::unique_ptr<Timer> startRepeating(std::chrono::milliseconds, std::function<void()>) override;
    void post(std::function<void()> task) override;

    // Runs posted work until `done` holds; false when `timeout` passes first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs what is posted within `period`.
    void runFor(std::chrono::milliseconds period);

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

// Every event of the process log from its creation on (info and above).
class LogRecorder final : public LogSink {
public:
    static LogRecorder& shared();
    void write(const LogEvent& event) override;
    std::vector<LogEvent> events() const;
    bool contains(const std::string& message) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<LogEvent> events_;
};

// A presenter that keeps each run's handler and ends runs when told.
class RecordingPresenter final : public RunPresenter {
public:
    struct Shown {
        std::string runID;
        Dialog dialog;
        std::shared_ptr<DialogActionHandler> handler;
        Done done;
    };
    void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                 std::shared_ptr<DialogActionHandler> handler, Done done) override;
    void dismiss(const std::string& runID) override;
    void dismissAll() override;

    // Ends a run with an outcome; false when it is not on screen.
    bool finish(const std::string& runID, const DialogOutcome& outcome);

    std::map<std::string, Shown> onScreen;
    std::vector<std::string> dismissed;
    int dismissAllCalls = 0;
    int presentCalls = 0;
};

// Probes whose answers the test sets.
class FakeProbes final : public ActivityProbes {
public:
    std::optional<std::vector<DisplayInhibitor>> inhibitors = std::vector<DisplayInhibitor>{};
    std::optional<RunningApplication> front;
    std::map<pid_t, std::vector<ScreenSize>> windows;
    std::vector<ScreenSize> screens{{1280, 800}};
    // Held: each reading of the inhibitors waits in `heldReadings` until
    // the test answers it; else `inhibitors` answers at once.
    bool holdReadings = false;
    std::vector<InhibitorsAnswer> heldReadings;

    void displayInhibitors(InhibitorsAnswer done) override;
    std::optional<RunningApplication> frontApplication() override { return front; }
    std::optional<std::vector<ScreenSize>> windowSizes(pid_t pid) override;
    std::vector<ScreenSize> screenSizes() override { return screens; }
};

// Desktop services that record what they were asked.
class RecordingDesktop final : public DesktopServices {
public:
    std::vector<std::string> opened;
    std::vector<std::string> launched;  // path and arguments, blank-separated
    std::vector<std::string> sessionRequests;
    std::vector<std::string> clipboard;
    bool openAnswer = true;
    std::map<std::string, std::string> applications;  // desktop ID to path
    std::optional<std::string> launchError;
    std::optional<std::string> sessionError;
    // Requests to end the session wait here for the test to answer them
    // (as the system does while it asks the user for a password).
    bool holdSessionEnds = false;
    std::vector<std::function<void(std::optional<std::string>)>> heldSessionEnds;

    bool openURL(const std::string& url) override;
    std::optional<std::string> applicationForID(const std::string& desktopID) override;
    std::optional<std::string> launchApplication(const std::string& path,
                                                 const std::vector<std::string>& arguments) override;
    void requestSessionEnd(SessionEndRequest request,
                           std::function<void(std::optional<std::string> failure)> done) override;
    void copyToClipboard(const std::string& text) override;
};

// A daemon of the test's own on its own thread: it acknowledges hellos (or
// answers them as told), records what agents send, refuses what comes on a
// connection before its hello, and asks the connected agent whatever the
// test wants.
class StandInDaemon {
public:
    explicit StandInDaemon(std::filesystem::path socketPath);
    ~StandInDaemon();

    // Starts listening (again, after stop()).
    void listen();
    // Stops listening and drops every agent connection.
    void stop();

    // How a hello is answered; by default an acknowledgement.
    void answerHellosWith(std::optional<DaemonResponse> response);

    std::vector<DaemonRequest> received() const;
    int hellos() const;
    // Requests that came on a connection before its hello (each refused
    // with "Hello required", as the daemon refuses them).
    int requestsBeforeHello() const;
    int connections() const;
    bool hasAgent() const;

    // Sends a request to the latest agent and waits for its reply payload
    // ("failed: <reason>" when none came).
    std::string ask(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The same without waiting; the reply lands in `reply` when it comes.
    void askLater(const std::string& payload, std::shared_ptr<std::optional<std::string>> reply);

    // What arrived so far for a request sent with askLater().
    std::optional<std::string> peek(const std::shared_ptr<std::optional<std::string>>& reply) const;

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    struct State;
    std::filesystem::path socketPath_;
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<State> state_;
    std::unique_ptr<Listener> listener_;
    std::thread thread_;
};

std::string encodeRequest(const AgentRequest& request);
std::optional<AgentResponse> decodeResponse(const std::string& payload);

// A dialog with one button "ok" and the given style.
Dialog simpleDialog(const std::string& id, DialogStyle style = DialogStyle::window);

} // namespace tallowick::agenttest
