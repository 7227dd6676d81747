/*
 * Keeps runs and action lists as files: it encodes and decodes them, writes and removes them in
 * order on the blocking pool, and reads them back at start. submit appends a Change to changes_
 * and spawns drain unless a drain is already running. drain takes one change at a time, marks
 * flight_ busy, runs apply on the pool, and posts the caller's done back to the executor.
 * finishPending waits on flight_ for the change under way, then applies the rest on the calling
 * thread. restore and restoreActions list a folder, read each file without following links, return
 * the files of the current boot and remove all the others.
 */
#include "tallowickd/RunStore.hpp"

#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <array>
#include <set>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

namespace fs = std::filesystem;

// Listed in the order of KeptRun::Phase, so an index and the enum value convert into each other.
constexpr std::array<std::string_view, 4> phaseNames = {"waiting", "answered", "acting", "finished"};
// Every answer's file name also ends in runFile, so restore tests for answerFile first.
constexpr std::string_view runFile = ".json";
constexpr std::string_view answerFile = ".answer.json";

std::string_view rawValue(KeptRun::Phase phase) { return phaseNames[static_cast<std::size_t>(phase)]; }

fs::path fileOf(const fs::path& folder, std::string_view runID, std::string_view suffix)
{
    return folder / (std::string(runID) + std::string(suffix));
}

// The folder, made root's alone when missing; a link or anything but a
// folder in its place is refused.
void ensureFolder(const fs::path& folder)
{
    // An existing folder is accepted at mkdir. lstat then refuses a link or a non-folder standing
    // under the name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error("Cannot create " + folder.string() + ": ", std::strerror(errno));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw Error("Cannot use " + folder.string() + ": ", "not a folder");
}

// The whole of a regular file of at most `most` bytes, read without
// following a link; none otherwise.
std::optional<std::string> readSmallFile(const fs::path& file, std::size_t most, std::string& problem)
{
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from blocking on a FIFO, which
    // fstat then rejects as not a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    } else if (static_cast<std::size_t>(status.st_size) > most) {
        problem = "larger than a run can be (" + std::to_string(status.st_size) + " bytes)";
    } else {
        std::string read(static_cast<std::size_t>(status.st_size), '\0');
        std::size_t done = 0;
        // Short reads carry on from where they stopped and EINTR is retried. End of file before
        // the size fstat gave means the file shrank, and it is reported as cut short.
        while (done < read.size()) {
            const ssize_t got = ::read(fd, read.data() + done, read.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        if (done == read.size())
            bytes = std::move(read);
        else
            problem = "cut short while read";
    }
    ::close(fd);
    return bytes;
}

// What the folder holds, in name order; nothing when it is not a folder
// (a link in its place included).
std::vector<fs::path> entriesOf(const fs::path& folder)
{
    std::vector<fs::path> entries;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return entries;
    std::error_code error;
    // An iteration error is ignored and leaves whatever entries were gathered up to that point.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

RunResult withoutSecrets(RunResult result, const Dialog& dialog)
{
    // The value is removed by field id; a field with no value in the result is simply not found.
    for (const Field& field : dialog.fields)
        if (field.type == FieldType::secure)
            result.fields.erase(field.id);
    return result;
}

std::string encodeKeptActions(const KeptActions& kept)
{
    KeyedWriter out;
    out.set("id", kept.id);
    out.set("workflowID", kept.workflowID);
    out.setIfPresent("runID", kept.runID);
    out.setIfPresent("requestID", kept.requestID);
    out.set("actions", writeList(kept.actions, writeAction));
    out.setIfPresent("started", kept.started,
                     [](std::size_t index) { return Value(static_cast<std::int64_t>(index)); });
    out.set("asChildren", kept.asChildren);
    out.set("bootSession", kept.bootSession);
    return toJSON(std::move(out).done());
}

KeptActions decodeKeptActions(std::string_view bytes, std::string_view id)
{
    const Value root = parseJSON(bytes);
    const KeyedReader in = Reader(root).keyed();
    KeptActions kept;
    kept.id = in.string("id");
    // A file whose content names another list than its file name is refused.
    if (kept.id != id)
        throw Error("it holds the list ", kept.id);
    kept.workflowID = in.string("workflowID");
    kept.runID = in.stringIfPresent("runID");
    kept.requestID = in.stringIfPresent("requestID");
    kept.actions = in.list("actions", [](const Reader& action) { return readAction(action); });
    if (const std::optional<std::int64_t> started = in.integerIfPresent("started")) {
        // started must index an action: with three actions, 0 to 2 pass and 3 throws.
        if (*started < 0 || static_cast<std::uint64_t>(*started) >= kept.actions.size())
            throw Error("its started action is not in the list: ", std::to_string(*started));
        kept.started = static_cast<std::size_t>(*started);
    }
    // The field may be missing, and it is then read as false.
    kept.asChildren = in.booleanIfPresent("asChildren").value_or(false);
    kept.bootSession = in.string("bootSession");
    return kept;
}

std::string encodeKeptRun(const QueuedRun& run, std::optional<std::uint32_t> owner, std::string_view bootSession)
{
    KeyedWriter out;
    out.set("run", writeQueuedRun(run));
    out.setIfPresent("owner", owner, [](std::uint32_t uid) { return Value(static_cast<std::int64_t>(uid)); });
    out.set("bootSession", std::string(bootSession));
    return toJSON(std::move(out).done());
}

std::string encodeKeptAnswer(KeptRun::Phase phase, const RunResult& result,
                             const std::optional<KeptRun::StartedAction>& started)
{
    KeyedWriter out;
    out.set("phase", std::string(rawValue(phase)));
    out.set("result", writeRunResult(result));
    // Beside what an earlier version reads, which passes over it.
    if (started) {
        KeyedWriter action;
        action.set("position", static_cast<std::int64_t>(started->position));
        action.set("asChild", started->asChild);
        out.set("startedAction", std::move(action).done());
    }
    return toJSON(std::move(out).done());
}

KeptRun decodeKeptRun(std::string_view runBytes, const std::optional<std::string>& answerBytes, std::string_view runID)
{
    const Value root = parseJSON(runBytes);
    const KeyedReader in = Reader(root).keyed();
    // The run starts out waiting with no answer; only an answer's file changes that.
    KeptRun kept{readQueuedRun(in.at("run")), std::nullopt, KeptRun::Phase::waiting, std::nullopt, std::nullopt,
                 in.string("bootSession")};
    if (kept.run.id != runID)
        throw Error("it holds run ", kept.run.id);
    if (const std::optional<Reader> owner = in.find("owner"))
        kept.owner = owner->readUInt32();
    // A workflow's run has no owner; a one-off run has one.
    if (kept.owner.has_value() == kept.run.workflowID.has_value())
        throw Error(kept.owner ? "a workflow's run with an owner" : "a one-off run without an owner");
    if (!answerBytes)
        return kept;
    const Value answer = parseJSON(*answerBytes);
    const KeyedReader answered = Reader(answer).keyed();
    const std::string phase = answered.string("phase");
    const auto named = std::find(phaseNames.begin(), phaseNames.end(), phase);
    // Matching the first name, "waiting", is refused as well, so an answer's file must say
    // answered, acting or finished.
    if (named == phaseNames.begin() || named == phaseNames.end())
        throw Error("its answer is in an unknown phase: ", phase);
    kept.phase = static_cast<KeptRun::Phase>(named - phaseNames.begin());
    kept.result = readRunResult(answered.at("result"));
    // The started action is read only in the acting phase, and is ignored in any other.
    if (const std::optional<Reader> started = answered.find("startedAction"); started && kept.phase == KeptRun::Phase::acting) {
        const KeyedReader action = started->keyed();
        const std::int64_t position = action.integer("position");
        if (position < 0)
            throw Error("its started action is at ", std::to_string(position));
        kept.startedAction = KeptRun::StartedAction{static_cast<std::size_t>(position), action.boolean("asChild")};
    }
    // The answer must belong to the same run as the run's file.
    if (kept.result->runID != runID)
        throw Error("it holds the answer of run ", kept.result->runID);
    return kept;
}

std::shared_ptr<RunStore> RunStore::create(asio::any_io_executor executor, std::filesystem::path folder)
{
    return std::shared_ptr<RunStore>(new RunStore(std::move(executor), std::move(folder)));
}

RunStore::RunStore(asio::any_io_executor executor, std::filesystem::path folder)
    : executor_(std::move(executor)), folder_(std::move(folder))
{
}

asio::awaitable<std::string> RunStore::submitAwaited(Change change)
{
    // The completion handler is move-only, so it is put in a shared_ptr to fit into the copyable
    // std::function done; calling done resumes the awaiting coroutine with the failure text.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
        [self = shared_from_this(), change = std::move(change)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            change.done = [shared](std::string failure) { std::move(*shared)(std::move(failure)); };
            self->submit(std::move(change));
        },
        asio::use_awaitable);
}

asio::awaitable<std::string> RunStore::write(std::string runID, std::string bytes)
{
    // The bytes come ready-made, so there is no encode step.
    return submitAwaited(Change{Change::Kind::run, std::move(runID), std::move(bytes), nullptr, nullptr});
}

void RunStore::keep(QueuedRun run, std::optional<std::uint32_t> owner, std::string bootSession,
                    std::function<void(std::string failure)> done)
{
    std::string runID = run.id;
    // The run is moved into the lambda, so the encoding happens in apply on the pool and not on
    // the caller's thread.
    auto encode = [run = std::move(run), owner, bootSession = std::move(bootSession)] {
        return encodeKeptRun(run, owner, bootSession);
    };
    submit(Change{Change::Kind::run, std::move(runID), std::string(), std::move(encode), std::move(done)});
}

asio::awaitable<std::string> RunStore::answer(std::string runID, KeptRun::Phase phase, RunResult result,
                                              std::optional<KeptRun::StartedAction> started)
{
    auto encode = [phase, result = std::move(result), started] { return encodeKeptAnswer(phase, result, started); };
    return submitAwaited(Change{Change::Kind::answer, std::move(runID), std::string(), std::move(encode), nullptr});
}

void RunStore::forget(std::string runID)
{
    submit(Change{Change::Kind::forget, std::move(runID), std::string(), nullptr, nullptr});
}

void RunStore::finished(std::string runID, RunResult result)
{
    // Written with the finished phase and no started action.
    auto encode = [result = std::move(result)] { return encodeKeptAnswer(KeptRun::Phase::finished, result); };
    submit(Change{Change::Kind::answer, std::move(runID), std::string(), std::move(encode), nullptr});
}

std::size_t RunStore::finishPending(double seconds)
{
    // A single deadline bounds both the wait for the change in flight and the loop that follows.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    {
        std::unique_lock lock(flight_->lock);
        // On timeout the change still in flight counts as well: three queued plus one on the pool
        // returns 4.
        if (!flight_->landed.wait_until(lock, until, [&] { return !flight_->busy; }))
            return changes_.size() + 1;
    }
    // Changes are applied synchronously, in order, until the deadline. Their done callbacks are
    // only posted, so they run only if the executor runs again.
    while (!changes_.empty() && std::chrono::steady_clock::now() < until) {
        Change change = std::move(changes_.front());
        changes_.pop_front();
        std::function<void(std::string)> done = std::move(change.done);
        std::string failure = apply(folder_, std::move(change));
        if (done)
            asio::post(executor_, [done = std::move(done), failure = std::move(failure)]() mutable {
                done(std::move(failure));
            });
    }
    return changes_.size();
}

void RunStore::submit(Change change)
{
    changes_.push_back(std::move(change));
    // draining_ allows one drain at a time, which keeps the changes in the order they were asked
    // for.
    if (draining_)
        return;
    draining_ = true;
    // Failures are reported through each change's done, so the completion handler drops any
    // exception.
    asio::co_spawn(executor_, drain(shared_from_this()), [](std::exception_ptr) {});
}

std::string RunStore::apply(const std::filesystem::path& folder, Change change)
{
    try {
        if (change.kind == Change::Kind::forget) {
            // The run's file first: without it an answer's file left by a
            // crash is only a leftover.
            std::error_code ignored;
            // Errors are ignored and the change reports success, even if the files were already
            // gone.
            fs::remove(fileOf(folder, change.runID, runFile), ignored);
            fs::remove(fileOf(folder, change.runID, answerFile), ignored);
            return "";
        }
        if (change.encode) {
            change.bytes = change.encode();
            // What it holds is freed here, not on the engine's thread.
            change.encode = nullptr;
        }
        // Called on each write, so a folder removed in the meantime is created again.
        ensureFolder(folder);
        // Not synchronised to disk: a daemon that ends or is killed leaves
        // the file whole all the same, and after the machine restarts no
        // run is brought back.
        writeFileAtomically(fileOf(folder, change.runID, change.kind == Change::Kind::run ? runFile : answerFile),
                            change.bytes, 0600, FileSync::byTheSystem);
        // Freed before the change is said to be done, not whenever the pool
        // lets go of this work: a user's dialog is no longer held twice once
        // its caller hears it is kept.
        std::string().swap(change.bytes);
        return "";
    } catch (const std::exception& error) {
        std::string().swap(change.bytes);
        // Failures come back as text, and an empty string means success.
        return error.what();
    }
}

asio::awaitable<void> RunStore::drain(std::shared_ptr<RunStore> self)
{
    // A change submitted while a write is awaited joins changes_ and is picked up by this same
    // loop, because draining_ stays set.
    while (!self->changes_.empty()) {
        Change change = std::move(self->changes_.front());
        self->changes_.pop_front();
        std::function<void(std::string)> done = std::move(change.done);
        {
            std::lock_guard lock(self->flight_->lock);
            // Set before the work goes to the pool, so finishPending waits for it and does not
            // apply later changes ahead of it.
            self->flight_->busy = true;
        }
        // The work clears busy itself under the lock, as soon as the file is written, and wakes
        // finishPending.
        auto work = [folder = self->folder_, change = std::move(change), flight = self->flight_]() mutable {
            std::string failure = apply(folder, std::move(change));
            std::lock_guard lock(flight->lock);
            flight->busy = false;
            flight->landed.notify_all();
            return failure;
        };
        std::string failure;
        try {
            failure = co_await runBlocking(std::move(work));
        } catch (const std::exception& error) {
            failure = error.what();
            std::lock_guard lock(self->flight_->lock);
            self->flight_->busy = false;
        }
        if (done)
            asio::post(self->executor_, [done = std::move(done), failure = std::move(failure)]() mutable {
                done(std::move(failure));
            });
    }
    // Cleared only once the queue is empty, so the next submit spawns a new drain.
    self->draining_ = false;
}

RunStore::Restored RunStore::restore(const std::filesystem::path& folder, const std::string& bootSession)
{
    Restored restored;
    const std::vector<fs::path> entries = entriesOf(folder);
    // A name matches only if it is longer than the suffix, ends with it, and its stem passes
    // isRunIdentifier; "<id>.answer.json" gives "<id>" for answerFile.
    auto runOf = [](const std::string& name, std::string_view suffix) -> std::optional<std::string> {
        if (name.size() <= suffix.size() || !name.ends_with(suffix))
            return std::nullopt;
        std::string runID = name.substr(0, name.size() - suffix.size());
        if (!isRunIdentifier(runID))
            return std::nullopt;
        return runID;
    };
    std::set<std::string> runs, answers;
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        std::error_code ignored;
        if (const std::optional<std::string> runID = runOf(name, answerFile)) {
            answers.insert(*runID);
        } else if (const std::optional<std::string> runID = runOf(name, runFile)) {
            runs.insert(*runID);
        } else if (name.starts_with(".")) {
            // What an interrupted atomic write left behind.
            fs::remove(entry, ignored);
        } else {
            // Anything else, a folder included, is reported and removed with everything in it.
            restored.problems.push_back("Unreadable run file " + name + " (not the name of a run's file); removed");
            fs::remove_all(entry, ignored);
        }
    }
    for (const std::string& runID : runs) {
        std::string problem;
        std::optional<KeptRun> kept;
        std::optional<std::string> runBytes = readSmallFile(fileOf(folder, runID, runFile), maxFileBytes, problem);
        std::optional<std::string> answerBytes;
        // The answer's file is read only when the run's file was read; if the answer cannot be
        // read, the run counts as unreadable too.
        if (runBytes && answers.contains(runID)) {
            answerBytes = readSmallFile(fileOf(folder, runID, answerFile), maxFileBytes, problem);
            if (!answerBytes)
                runBytes.reset();
        }
        if (runBytes) {
            try {
                kept = decodeKeptRun(*runBytes, answerBytes, runID);
            } catch (const std::exception& failure) {
                problem = failure.what();
            }
        }
        std::error_code ignored;
        // Runs of this boot are kept, and their files stay where they are.
        if (kept && kept->bootSession == bootSession) {
            restored.runs.push_back(std::move(*kept));
            continue;
        }
        if (kept)
            ++restored.earlierBoot;
        else
            restored.problems.push_back("Unreadable run file " + runID + std::string(runFile) + " (" + problem +
                                        "); removed");
        // Runs of an earlier boot and unreadable runs lose both files, the run's first.
        fs::remove(fileOf(folder, runID, runFile), ignored);
        fs::remove(fileOf(folder, runID, answerFile), ignored);
    }
    // An answer's file whose run's file is gone was left between the two
    // removals.
    for (const std::string& runID : answers)
        if (!runs.contains(runID)) {
            std::error_code ignored;
            fs::remove(fileOf(folder, runID, answerFile), ignored);
        }
    return restored;
}

RunStore::RestoredActions RunStore::restoreActions(const std::filesystem::path& folder,
                                                  const std::string& bootSession)
{
    RestoredActions restored;
    const std::vector<fs::path> entries = entriesOf(folder);
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        std::error_code ignored;
        if (name.starts_with(".")) {
            fs::remove(entry, ignored);
            continue;
        }
        // The file name without ".json", or an empty id for any other name; problem keeps its
        // default text unless a read or a decode sets another.
        const std::string id = name.ends_with(runFile) ? name.substr(0, name.size() - runFile.size()) : "";
        std::string problem = "not the name of a list's file";
        std::optional<KeptActions> kept;
        if (isRunIdentifier(id))
            if (const std::optional<std::string> bytes = readSmallFile(entry, maxFileBytes, problem)) {
                try {
                    kept = decodeKeptActions(*bytes, id);
                } catch (const std::exception& failure) {
                    problem = failure.what();
                }
            }
        // As in restore: lists of this boot come back, and every other file is counted or reported
        // before it is removed.
        if (kept && kept->bootSession == bootSession) {
            restored.lists.push_back(std::move(*kept));
            continue;
        }
        if (kept)
            ++restored.earlierBoot;
        else
            restored.problems.push_back("Unreadable action list file " + name + " (" + problem + "); removed");
        fs::remove_all(entry, ignored);
    }
    return restored;
}

} // namespace tallowick
