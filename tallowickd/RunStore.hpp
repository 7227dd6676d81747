#pragma once

// The runs the daemon has in hand (queued, on an agent's screen, answered
// and being finished), kept on disk so that a restart of the daemon (an
// upgrade, a crash and systemd starting it again, `systemctl restart`)
// finds them again and nobody notices it. In the folder "Runs" of the state
// folder (root's alone) each run has its file, "<run id>.json", written
// once when it is queued, and from the person's answer on a second, small
// one, "<run id>.answer.json"; both are written atomically and removed
// once the run's result is kept (the run's first).
//
// What a run's files say decides what a restart does with it:
//   waiting    queued or on screen: back in the queue, and back on the
//              screen it was on when that agent comes back with it;
//   answered   the person's answer is in: the run is finished from the
//              file and never shown again;
//   acting     and its pressed button's root scripts or policies had
//              started: finished without starting them again;
//   finished   its result, which a caller waited for and has not read
//              yet: kept as a result again, for the caller that asks once
//              more, until it has read it or the result leaves.
// An answer is kept without the values of secure fields: no secret is
// written to disk. Only runs of the boot that wrote them come back: after
// the machine itself restarts, workflows show their dialogs again as their
// triggers fire, and nobody waits for a one-off dialog any more.
//
// Nothing read back is trusted more than the daemon that wrote it: a file
// that does not read whole, is larger than a run can be, or names another
// run than its file name is logged, removed and skipped.
//
// Writes and removals run on the blocking pool one at a time, in the order
// they were asked for (on the engine's thread), so a run's file always ends
// as its last change left it. A daemon that is told to stop finishes those
// still to do first (finishPending), within a bounded time.
//
//     auto runs = RunStore::create(executor, paths.state() / "Runs");
//     co_await runs->write(run.id, encodeKeptRun(run, owner, boot));   // before "queued" is said
//     co_await runs->answer(run.id, KeptRun::Phase::answered, withoutSecrets(result, run.dialog));
//     runs->forget(run.id);                                            // its result is kept
//     RunStore::Restored back = RunStore::restore(folder, boot);       // on the pool

#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/QueuedRun.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct KeptRun {
    enum class Phase { waiting, answered, acting, finished };

    QueuedRun run;
    // Who queued a one-off run (its result is theirs); none for a
    // workflow's.
    std::optional<std::uint32_t> owner;
    Phase phase = Phase::waiting;
    // The answer, from `answered` on.
    std::optional<RunResult> result;
    // While `acting`: the pressed button's root script or policy started
    // last (its position among the button's actions), and whether it ran as
    // a child of the daemon (and so ended with it), written in the same
    // file as the phase, just before it starts. None only in a file of an
    // earlier version.
    struct StartedAction {
        std::size_t position = 0;
        bool asChild = false;
        bool operator==(const StartedAction&) const = default;
    };
    std::optional<StartedAction> startedAction;
    // The boot session it was written in.
    std::string bootSession;

    bool operator==(const KeptRun&) const = default;
};

// A workflow's OnComplete list that holds root scripts or policies, while
// the daemon carries it out: kept in a folder of its own ("Actions" beside
// "Runs"), one file "<id>.json" each, so that a daemon started after a
// restart carries out what is left of it once the action under way has
// ended, and a caller that lost the daemon meanwhile can wait for it.
struct KeptActions {
    // The list's own identifier (a UUID), its file's name.
    std::string id;
    std::string workflowID;
    // The run whose finish completed the workflow, if any.
    std::optional<std::string> runID;
    // The caller's name for the request that completed it (a trigger's or
    // an administrator's completion), if it gave one.
    std::optional<std::string> requestID;
    std::vector<Action> actions;
    // The position of the root script or policy started last; none before
    // the first.
    std::optional<std::size_t> started;
    // Whether scripts ran as children of the daemon, and so ended with it.
    bool asChildren = false;
    std::string bootSession;

    bool operator==(const KeptActions&) const = default;
};

std::string encodeKeptActions(const KeptActions& kept);
// Throws tallowick::Error when the bytes do not read whole or name another
// list than `id`.
KeptActions decodeKeptActions(std::string_view bytes, std::string_view id);

// The bytes of a run's file: the run, its owner and the boot.
std::string encodeKeptRun(const QueuedRun& run, std::optional<std::uint32_t> owner, std::string_view bootSession);
// The bytes of its answer's file.
std::string encodeKeptAnswer(KeptRun::Phase phase, const RunResult& result,
                             const std::optional<KeptRun::StartedAction>& started = std::nullopt);
// Reads a run's files (the answer's, when there is one); throws
// tallowick::Error when they do not read whole or name another run than
// `runID`.
KeptRun decodeKeptRun(std::string_view runBytes, const std::optional<std::string>& answerBytes,
                      std::string_view runID);

// The answer as it may lie on disk: without the values of the dialog's
// secure fields.
RunResult withoutSecrets(RunResult result, const Dialog& dialog);

class RunStore : public std::enable_shared_from_this<RunStore> {
public:
    // A run's file is never larger (a dialog and its answer come in frames
    // of 16 MiB at most); a larger one is not read.
    static constexpr std::size_t maxFileBytes = 64 * 1024 * 1024;

    // Nothing is read or created yet.
    static std::shared_ptr<RunStore> create(asio::any_io_executor executor, std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // Writes the run's file (encodeKeptRun), after every change asked for
    // before; resumes on the engine's thread once it is on disk, or with
    // the reason it is not ("" when it is). The engine's thread only, as
    // every change.
    asio::awaitable<std::string> write(std::string runID, std::string bytes);
    // The same, encoding the run on the pool; nobody waits for it, and
    // `done`, when given, gets what failed ("" when nothing did).
    void keep(QueuedRun run, std::optional<std::uint32_t> owner, std::string bootSession,
              std::function<void(std::string failure)> done = nullptr);
    // Writes its answer's file; `result` goes to disk as it is given (see
    // withoutSecrets).
    asio::awaitable<std::string> answer(std::string runID, KeptRun::Phase phase, RunResult result,
                                        std::optional<KeptRun::StartedAction> started = std::nullopt);
    // Removes the run's files after every change asked for before; nobody
    // waits for it.
    void forget(std::string runID);
    // Keeps the run's result in its answer's file (phase finished), as it
    // is given; nobody waits for it.
    void finished(std::string runID, RunResult result);
    // Does, on this thread, the changes asked for and not yet done, once
    // the one under way on the pool is done: those it could not do within
    // `seconds` are left, and counted. For a daemon about to exit.
    std::size_t finishPending(double seconds);
    // Changes asked for and not yet done.
    std::size_t pending() const { return changes_.size(); }

    struct Restored {
        // In no particular order.
        std::vector<KeptRun> runs;
        // Files of an earlier boot, removed.
        std::size_t earlierBoot = 0;
        // One line per file that did not read, removed.
        std::vector<std::string> problems;
    };
    // Reads every run's file in `folder` (blocking: run it on the pool).
    // Runs of `bootSession` come back; the others, the files that do not
    // read and what an interrupted write left behind are removed.
    static Restored restore(const std::filesystem::path& folder, const std::string& bootSession);

    struct RestoredActions {
        std::vector<KeptActions> lists;
        std::size_t earlierBoot = 0;
        std::vector<std::string> problems;
    };
    // The same for a folder of kept action lists (KeptActions), which a
    // RunStore of its own writes (write) and removes (forget).
    static RestoredActions restoreActions(const std::filesystem::path& folder, const std::string& bootSession);

private:
    RunStore(asio::any_io_executor executor, std::filesystem::path folder);

    // One change of a run's files: the run's written, its answer's
    // written, or both removed.
    struct Change {
        enum class Kind { run, answer, forget };
        Kind kind = Kind::run;
        std::string runID;
        std::string bytes;
        // Makes the bytes on the pool, when they are still to be made.
        std::function<std::string()> encode;
        std::function<void(std::string failure)> done;
    };
    asio::awaitable<std::string> submitAwaited(Change change);
    void submit(Change change);
    static asio::awaitable<void> drain(std::shared_ptr<RunStore> self);
    // Makes the change on disk: what failed ("" when nothing did).
    static std::string apply(const std::filesystem::path& folder, Change change);

    // Whether a change is under way on the pool.
    struct Flight {
        std::mutex lock;
        std::condition_variable landed;
        bool busy = false;
    };

    asio::any_io_executor executor_;
    std::filesystem::path folder_;
    std::deque<Change> changes_;
    bool draining_ = false;
    const std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
};

} // namespace tallowick
