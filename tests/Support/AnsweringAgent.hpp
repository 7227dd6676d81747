#pragma once

// An agent of a user in a session, inside the test's own process: it says
// hello over a raw connection (RawConnection.hpp), then answers every
// request of the daemon from a thread of its own, however large:
// readiness "ready", ping and dismiss "ok", present as `answer` says (a
// dismissal unless told otherwise). What the tests use to empty the queue
// after a hostile case, or to play the person who answers a dialog.
//
//     AnsweringAgent agent(daemon.socketPath(), 1001);
//     ASSERT_TRUE(agent.waitUntilAcknowledged(std::chrono::seconds(20)));
//     waitUntil([&] { return agent.presented() == 3; });

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/Model/Field.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallowick::test {

// What a person types into a text area: `bytes` bytes of lines with
// quotes, a tab and accents, as typed text has.
std::string typedText(std::size_t bytes);

class AnsweringAgent {
public:
    // The result to send for a presented run; none keeps it unanswered.
    using Answer = std::function<std::optional<RunResult>(const PresentRequest&)>;
    static Answer dismissing();
    // The person fills every field, each as `typed` says, and presses OK.
    using Typing = std::function<std::string(const PresentRequest&, const Field&)>;
    static Answer fillingEveryField(Typing typed);

    AnsweringAgent(std::filesystem::path socket, unsigned uid, Answer answer = dismissing());
    AnsweringAgent(const AnsweringAgent&) = delete;
    AnsweringAgent& operator=(const AnsweringAgent&) = delete;
    ~AnsweringAgent() { close(); }

    // Whether its hello was acknowledged within `limit` (false at once
    // when refused).
    bool waitUntilAcknowledged(std::chrono::milliseconds limit);
    // The refusal of its hello, or why its connection ended.
    std::string trouble() const;
    // Runs presented to it so far, their ids in order.
    int presented() const;
    std::vector<std::string> presentedRunIDs() const;
    // Closes the connection once the request under way is answered.
    void close();

private:
    enum class State { connecting, acknowledged, refused, ended };
    void run(std::filesystem::path socket, unsigned uid);

    const Answer answer_;
    mutable std::mutex mutex_;
    State state_ = State::connecting;
    std::string trouble_;
    std::vector<std::string> presented_;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

} // namespace tallowick::test
