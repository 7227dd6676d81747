#pragma once

// What the hostile cases against the real daemon share (the end-to-end
// matrix, the randomized adversary, their benchmark): who is logged in, and
// how to tell that everything an attacker held has come back once it has
// gone.
//
// The users: alice (1001) at the console (the harness's seat0 session "2"),
// carol (1003) and dave (1004) each in a remote session of their own ("c8",
// "c9"), so all three are users in a session; bob (1002) and made-up uids
// from 200000 have none. An attacker in a session is carol, or alice where
// only the console user can do it (show a dialog); dave behaves.
//
//     DaemonHarness daemon(hostileCaseOptions());
//     ... the attack, then its clients gone ...
//     ASSERT_TRUE(drainQueue(daemon, std::chrono::seconds(120)));
//     std::optional<Accounting> rest = waitForRest(daemon, keptResultsAtMost, std::chrono::seconds(60));

#include "Support/Accounting.hpp"
#include "Support/DaemonHarness.hpp"
#include "Support/RawConnection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::test {

inline constexpr unsigned consoleUID = 1001;
inline constexpr unsigned remoteUID = 1003;
inline constexpr unsigned otherRemoteUID = 1004;
inline constexpr unsigned sessionlessUID = 1002;

// The console session and the two remote ones; `extraEnvironment` goes to
// the daemon.
DaemonHarnessOptions hostileCaseOptions(std::vector<std::string> extraEnvironment = {});

// What the daemon's presentation queue holds, from root's doctor; none when
// no answer came within `limit`.
struct QueueCounts {
    int queued = 0;
    int presenting = 0;
};
std::optional<QueueCounts> queueCounts(DaemonHarness& daemon, std::chrono::milliseconds limit);

// Empties the presentation queue: an agent of the console user answers
// every run presented to it with a dismissal until nothing is queued or
// presenting; false when the queue was not empty within `limit`, or the
// agent was not taken (`why` says which).
bool drainQueue(DaemonHarness& daemon, std::chrono::milliseconds limit, std::string* why = nullptr);

// Charges that may stay once every connection has gone and the queue is
// empty: the results the daemon keeps (200 at most), charged at their real
// size, of the small answers of a drained queue.
inline constexpr std::size_t keptResultsAtMost = 4u * 1024 * 1024;

// Waits until no pool holds a place, nobody waits for a charge and all
// users together are charged at most `bytes`: the last accounting read
// then, or none when it did not come to that within `limit` (`last` then
// holds the last line read).
std::optional<Accounting> waitForRest(DaemonHarness& daemon, std::size_t bytes, std::chrono::milliseconds limit,
                                      std::string* last = nullptr);

// The daemon's last `count` log lines, one string: what a failed case
// shows of what the daemon was doing.
std::string lastLogLines(DaemonHarness& daemon, std::size_t count);

// What the daemon's log files (the current one and those rotated) hold:
// whether its own start-up line is still there, their size, and the lines
// dated before that line or after now (a date an agent gave).
struct LogFiles {
    bool startLine = false;
    std::uintmax_t bytes = 0;
    std::vector<std::string> misdated;  // the first few
};
LogFiles readLogFiles(DaemonHarness& daemon);

// MARK: What the attackers send

// {"status":{"workflowID":"xxx…"}} of exactly `bytes`: a request of any
// size that reads as one.
std::string paddedStatus(std::size_t bytes);

// A one-off dialog as the tool sends it, with a message of `messageBytes`
// (or `message` when given) and the caller's variables.
std::string showPayload(std::size_t messageBytes, bool wait, const std::map<std::string, std::string>& environment = {},
                        const std::string& message = {});

// `count` connections of `uid`; throws when one fails.
std::vector<RawConnection> openConnections(const std::filesystem::path& socket, unsigned uid, int count);

// Sends each frame on its own connection, all at once, as far as the daemon
// takes them within `limit`: how many went out whole.
int sendEach(std::vector<RawConnection>& connections, const std::vector<std::string>& frames,
             std::chrono::milliseconds limit);

// Answers a request of the daemon to an agent on a raw connection: ready
// to a readiness question, ok to anything else.
void answerPolitely(RawConnection& connection, const Frame& request);

// An agent's log request: a line of `bytes` dated `date` (2001-01-01 when
// not given).
DaemonRequest logRequest(std::size_t bytes, Date date = Date{});

// Sends `count` copies of `request` on an agent's connection at once, then
// reads their replies (the daemon's questions answered politely), waiting
// at most `limit` for each: the replies, none for those that did not come.
std::vector<std::optional<DaemonResponse>> relay(RawConnection& agent, int count, const DaemonRequest& request,
                                                 std::chrono::milliseconds limit);

// An agent of `uid` on a raw connection, its hello (naming
// `presentedRuns`) acknowledged (the daemon's questions meanwhile answered
// politely); none when it was refused or not answered within `limit`.
std::optional<RawConnection> agentConnection(const std::filesystem::path& socket, unsigned uid,
                                             std::chrono::milliseconds limit,
                                             std::vector<std::string> presentedRuns = {});

} // namespace tallowick::test
