/*
 * Keeps a snapshot of the console user, that user's database entry and the machine's template
 * values, and reads them again only when a file watch reports a change. start builds the object,
 * opens both watches with a callback that holds only a weak pointer, then reads once under the
 * lock. Each change calls changed on the executor, which runs one refreshUntilSettled coroutine at
 * a time; a change during it sets again_, so the loop reads once more. Readers take lock_ and copy
 * from snapshot_, while refreshing_ and again_ are touched only on the executor.
 */
#include "tallowickd/SessionFacts.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/Spawn.hpp"

namespace tallowick {

SessionFacts::SessionFacts(asio::any_io_executor executor, Sources sources)
    : executor_(std::move(executor)), sources_(std::move(sources))
{
}

Log& SessionFacts::log() const
{
    return sources_.log ? *sources_.log : Log::shared();
}

std::shared_ptr<SessionFacts> SessionFacts::start(asio::any_io_executor executor, Sources sources)
{
    // Built with new because the constructor is private; the shared_ptr must exist before the
    // watches so that the weak pointer and shared_from_this work.
    std::shared_ptr<SessionFacts> facts(new SessionFacts(std::move(executor), std::move(sources)));
    // Watched before the first reading, so that no change slips in between.
    const std::weak_ptr<SessionFacts> weak = facts;
    // Holds only a weak pointer: the monitors live inside the facts, so a strong one would form a
    // cycle with them.
    auto onChange = [weak] {
        if (const auto self = weak.lock())
            self->changed();
    };
    const std::string& records = facts->sources_.logindRecords;
    std::string error;
    facts->consoleMonitor_ =
        FileChangeMonitor::open(facts->executor_, {{records + "/seats", {}}, {records + "/sessions", {}}}, onChange,
                                &error);
    if (!facts->consoleMonitor_)
        facts->log().log(LogLevel::info, LogCategory::daemon,
                         "Console user read for each request (logind records cannot be watched: " + error + ")");
    facts->machineMonitor_ = FileChangeMonitor::open(
        facts->executor_,
        {{facts->sources_.roots.etc, {"passwd", "machine-info", "os-release", "debian_version", "hostname"}}},
        onChange, &error);
    const std::lock_guard guard(facts->lock_);
    facts->snapshot_ = read(facts->sources_, facts->watchesConsole());
    return facts;
}

SessionFacts::Snapshot SessionFacts::read(const Sources& sources, bool withConsole)
{
    Snapshot snapshot;
    if (withConsole) {
        const std::optional<SeatSession> session = activeSessionOfSeat0();
        if (session && session->sessionClass == "user")
            snapshot.consoleEntry = lookupUser(session->uid);
        snapshot.console = SessionInfo::consoleUserOf(session, snapshot.consoleEntry);
        // An entry without a console user is dropped, so templateContext never serves it.
        if (!snapshot.console)
            snapshot.consoleEntry.reset();
    }
    snapshot.machine = SessionInfo::machineValues(sources.roots);
    return snapshot;
}

std::optional<ConsoleUser> SessionFacts::consoleUser() const
{
    const std::lock_guard guard(lock_);
    return snapshot_.console;
}

std::optional<std::map<std::string, std::string>> SessionFacts::templateContext(std::optional<std::uint32_t> uid) const
{
    // Without a watch on /etc the machine's values may be stale.
    if (!machineMonitor_)
        return std::nullopt;
    const std::lock_guard guard(lock_);
    if (!uid)
        return SessionInfo::templateContext(snapshot_.machine, std::nullopt, std::nullopt);
    // Asked for uid 1000 while the kept entry is uid 501, it returns none and the caller reads
    // afresh.
    if (!watchesConsole() || !snapshot_.consoleEntry || snapshot_.consoleEntry->uid != *uid)
        return std::nullopt;
    return SessionInfo::templateContext(snapshot_.machine, uid, snapshot_.consoleEntry);
}

void SessionFacts::changed()
{
    // A change during a refresh only marks it; the running loop reads once more instead of
    // starting a second refresh.
    if (refreshing_) {
        again_ = true;
        return;
    }
    refreshing_ = true;
    spawnLogged(executor_, "Session facts", refreshUntilSettled(), LogCategory::daemon, &log());
}

asio::awaitable<void> SessionFacts::refreshUntilSettled()
{
    // Held for the refresh: the facts outlive every reading of them.
    const std::shared_ptr<SessionFacts> self = shared_from_this();
    do {
        // Cleared before reading, so a change reported while runBlocking runs sets it again and
        // forces another pass.
        again_ = false;
        auto work = [sources = sources_, withConsole = watchesConsole()] { return read(sources, withConsole); };
        Snapshot fresh = co_await runBlocking(std::move(work));
        std::optional<ConsoleUser> before;
        {
            const std::lock_guard guard(lock_);
            before = snapshot_.console;
            snapshot_ = std::move(fresh);
        }
        const std::optional<ConsoleUser> now = consoleUser();
        if (watchesConsole() && before != now)
            log().log(LogLevel::info, LogCategory::daemon,
                      now ? "Console user: " + now->name + " (uid " + std::to_string(now->uid) + ")"
                          : std::string("Console user: none"));
        if (watchesConsole() && before != now && consoleChanged_)
            consoleChanged_();
    } while (again_);
    refreshing_ = false;
}

} // namespace tallowick
