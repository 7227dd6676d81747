#include "tallowickd/Engine.hpp"

#include "TallowickKit/Config/ConfigMerger.hpp"
#include "TallowickKit/Config/SettingsLimits.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include "TallowickKit/System/Spawn.hpp"

#include <asio/post.hpp>

#include <malloc.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

namespace tallowick {

// MARK: - Finished results

std::optional<std::string> FinishedResults::remember(const std::string& runID, RunResult result)
{
    std::optional<std::string> evicted;
    const bool wasFull = order.size() >= capacity;
    results.insert_or_assign(runID, std::move(result));
    order.push_back(runID);
    if (wasFull) {
        evicted = order.front();
        order.pop_front();
        // The same identifier may be stored twice; it leaves only with its
        // last entry.
        if (std::find(order.begin(), order.end(), *evicted) == order.end())
            results.erase(*evicted);
        else
            evicted.reset();
    }
    return evicted;
}

void FinishedResults::forget(const std::string& runID)
{
    results.erase(runID);
    std::erase(order, runID);
}

const RunResult* FinishedResults::find(const std::string& runID) const
{
    const auto found = results.find(runID);
    return found == results.end() ? nullptr : &found->second;
}

// MARK: - Construction

std::shared_ptr<Engine> Engine::create(asio::any_io_executor executor, Paths paths, EngineOptions options)
{
    return std::shared_ptr<Engine>(new Engine(std::move(executor), std::move(paths), std::move(options)));
}

Engine::Engine(asio::any_io_executor executor, Paths paths, EngineOptions options)
    : executor_(std::move(executor)),
      paths_(std::move(paths)),
      options_(std::move(options)),
      states_(std::make_shared<StateStore>(paths_.state())),
      media_(MediaManager::create(executor_, paths_.media(),
                                  MediaManagerOptions{{}, options_.platform.clock, options_.log, 512, {}})),
      scripts_(ScriptRunner{paths_, options_.log, options_.scriptTiming, options_.scriptUnits}),
      bootSessionFile_(paths_.state() / "boot-session"),
      runs_(RunStore::create(executor_, paths_.state() / "Runs")),
      actionLists_(RunStore::create(executor_, paths_.state() / "Actions")),
      ssidSnapshot_(std::make_shared<LockedValue<std::optional<std::string>>>()),
      config_(std::make_shared<const Configuration>(Configuration::empty()))
{
}

void Engine::spawn(std::string what, asio::awaitable<void> work)
{
    spawnLogged(executor_, std::move(what), std::move(work), LogCategory::engine, options_.log);
}

asio::awaitable<std::optional<ConsoleUser>> Engine::consoleUser() const
{
    if (const auto& facts = options_.platform.facts; facts && facts->watchesConsole())
        co_return facts->consoleUser();
    auto lookup = options_.platform.consoleUser;
    if (!lookup)
        co_return std::nullopt;
    co_return co_await runBlocking(std::move(lookup));
}

asio::awaitable<std::map<std::string, std::string>> Engine::sessionValues(std::optional<std::uint32_t> uid) const
{
    if (const auto& facts = options_.platform.facts)
        if (std::optional<std::map<std::string, std::string>> known = facts->templateContext(uid))
            co_return std::move(*known);
    auto read = [uid] { return SessionInfo::templateContext(uid); };
    co_return co_await runBlocking(std::move(read));
}

asio::awaitable<std::optional<WorkflowState>> Engine::storedState(std::string workflowID) const
{
    // From memory when the store is free, which it is at rest.
    if (auto known = states_->statesIfReady({workflowID}))
        co_return std::move(known->begin()->second);
    auto read = [states = states_, workflowID = std::move(workflowID)] { return states->state(workflowID); };
    co_return co_await runBlocking(std::move(read));
}

asio::awaitable<std::map<std::string, std::optional<WorkflowState>>> Engine::storedStates(
    std::vector<std::string> workflowIDs) const
{
    if (auto known = states_->statesIfReady(workflowIDs))
        co_return std::move(*known);
    auto read = [states = states_, workflowIDs = std::move(workflowIDs)] {
        std::map<std::string, std::optional<WorkflowState>> stored;
        for (const std::string& workflowID : workflowIDs)
            stored[workflowID] = states->state(workflowID);
        return stored;
    };
    co_return co_await runBlocking(std::move(read));
}

asio::awaitable<void> Engine::saveState(WorkflowState state) const
{
    auto write = [states = states_, state = std::move(state)] { states->save(state); };
    co_await runBlocking(std::move(write));
}

// MARK: - Start

asio::awaitable<void> Engine::start()
{
    co_await prepare();
    co_await startTriggers();
}

asio::awaitable<void> Engine::prepare()
{
    co_await reloadConfig("startup");

    auto readBoot = [platform = options_.platform, file = bootSessionFile_] {
        const std::string current = platform.bootSessionUUID ? platform.bootSessionUUID() : std::string();
        std::optional<std::string> recorded;
        std::ifstream in(file, std::ios::binary);
        if (in) {
            recorded = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad())
                recorded.reset();
        }
        const bool isNew = !recorded || *recorded != current;
        if (isNew) {
            try {
                writeFileAtomically(file, current, 0600);
            } catch (const std::exception&) {
                // The next start-up counts the boot as new again.
            }
        }
        return std::pair(current, isNew);
    };
    const std::pair<std::string, bool> boot = co_await runBlocking(std::move(readBoot));
    bootSession_ = boot.first;
    newBoot_ = boot.second;
    // What a restart in this boot left is back before any trigger fires or
    // any client asks, so that no workflow is queued twice; the OnComplete
    // lists first, so that the runs that started them wait for them.
    co_await restoreActionLists();
    co_await restoreRuns();
    // What the watched paths hold is known before the daemon says it is
    // ready: a path that appears once a client can reach it has appeared.
    co_await sweepPaths(true);
}

asio::awaitable<void> Engine::startTriggers()
{
    if (newBoot_) {
        log().log(LogLevel::notice, LogCategory::trigger, "New boot session detected");
        co_await fire(TriggerKind::boot);
    }
    co_await evaluateNetwork(true);
}

// MARK: - Reload

asio::awaitable<void> Engine::reloadConfig(std::string reason)
{
    // 1. The new configuration, merged on the pool.
    const std::optional<ConsoleUser> console = co_await consoleUser();
    std::optional<std::string> consoleName;
    if (console)
        consoleName = console->name;
    auto load = [paths = paths_, consoleName] {
        return std::make_shared<const Configuration>(ConfigMerger::loadManagedPreferences(paths, consoleName));
    };
    std::shared_ptr<const Configuration> loaded = co_await runBlocking(std::move(load));

    // 2. Replace it whole before anything else waits, so every operation
    // from here on sees the new configuration.
    std::shared_ptr<const Configuration> previous = config_;
    config_ = loaded;
    const Configuration& config = *loaded;

    // 3–5. Log level, summary, findings.
    log().setMinimumLevel(config.settings.logLevel);
    std::string sources;
    for (std::size_t i = 0; i < config.sources.size(); ++i)
        sources += (i ? ", " : "") + config.sources[i].domain;
    log().log(LogLevel::notice, LogCategory::config,
              "Configuration loaded (" + reason + "): " + std::to_string(config.dialogs.size()) + " dialogs, " +
                  std::to_string(config.workflows.size()) + " workflows, " + std::to_string(config.scripts.size()) +
                  " scripts, sources: " + sources);
    for (const ConfigIssue& issue : config.issues)
        log().log(issue.severity == ConfigIssue::Severity::error ? LogLevel::error : LogLevel::notice,
                  LogCategory::config, issue.description());

    // 6. Runs of workflows that were removed or disabled.
    for (const auto& [workflowID, workflow] : previous->workflows) {
        const auto now = config.workflows.find(workflowID);
        if (now != config.workflows.end() && now->second.enabled)
            continue;
        log().log(LogLevel::notice, LogCategory::engine, "Workflow removed or disabled; cancelling its runs",
                  workflowID);
        withdrawQueuedRuns(workflowID);
        // Copied: the dismiss requests wait, and presenting may change.
        std::vector<std::pair<Lane, std::string>> dismissals;
        for (const auto& [lane, presented] : presenting_)
            if (presented.workflowID == workflowID)
                dismissals.emplace_back(lane, presented.id);
        for (const std::pair<Lane, std::string>& dismissal : dismissals) {
            const std::shared_ptr<AgentLink> agent = co_await agentFor(dismissal.first);
            if (!agent)
                continue;
            co_await dismissOn(agent, dismissal.second);
        }
    }

    // 7. States whose workflow version changed start afresh. The stored
    // versions are compared on the pool, in one trip for every workflow.
    auto changedVersions = [states = states_, config = loaded] {
        std::vector<std::pair<std::string, std::int64_t>> changed;  // identifier, stored version
        for (const auto& [workflowID, workflow] : config->workflows) {
            const std::optional<std::int64_t> version = states->storedVersion(workflowID);
            if (version && *version != workflow.version)
                changed.emplace_back(workflowID, *version);
        }
        return changed;
    };
    const std::vector<std::pair<std::string, std::int64_t>> changed = co_await runBlocking(std::move(changedVersions));
    if (!changed.empty()) {
        std::vector<WorkflowState> fresh;
        fresh.reserve(changed.size());
        for (const auto& [workflowID, storedVersion] : changed) {
            const std::int64_t version = loaded->workflows.at(workflowID).version;
            log().log(LogLevel::notice, LogCategory::engine,
                      "Version changed " + std::to_string(storedVersion) + " → " + std::to_string(version) +
                          "; state reset",
                      workflowID);
            ++stateGeneration_[workflowID];
            fresh.emplace_back(workflowID, version);
        }
        auto save = [states = states_, fresh = std::move(fresh)] {
            for (const WorkflowState& state : fresh)
                states->save(state);
        };
        co_await runBlocking(std::move(save));
    }

    // 8. The status report, 9. the media cache, 10. the trigger.
    co_await writeStatusReport();
    startMediaRefresh(loaded);
    if (reason != "startup")
        co_await fire(TriggerKind::profileChanged);

    // The replaced configuration is freed on the pool, and the heap it
    // leaves behind given back to the system: a large one would otherwise
    // stall the engine while it is taken apart, and the allocator would hold
    // on to its pages. Awaited like all work on the pool, so the engine is
    // never the last owner of itself there (it would be destroyed after its
    // loop).
    auto release = [previous = std::move(previous)]() mutable {
        previous.reset();
        ::malloc_trim(0);
    };
    co_await runBlocking(std::move(release));
    // What the daemon holds at rest has changed with it.
    if (configurationLoaded_)
        asio::post(executor(), configurationLoaded_);
}

void Engine::startMediaRefresh(std::shared_ptr<const Configuration> config)
{
    const std::int64_t maxBytes = maxMediaBytes(config->settings);
    const std::int64_t retentionDays = config->settings.statusRetentionDays;
    // What the cache is to fetch and keep is gathered on the pool, from the
    // snapshot: copying the media of thousands of dialogs is no work for the
    // engine thread.
    auto refresh = [](std::shared_ptr<MediaManager> media, std::shared_ptr<const Configuration> config,
                      std::int64_t maxBytes, std::int64_t retentionDays) -> asio::awaitable<void> {
        auto gather = [config] {
            std::pair<std::vector<Dialog>, std::unordered_set<URL>> wanted;
            auto& [dialogs, keep] = wanted;
            auto keepRemote = [&keep](const MediaRef& ref) {
                for (URL& url : ref.remoteURLs())
                    keep.insert(std::move(url));
            };
            for (const auto& [id, dialog] : config->dialogs) {
                // Only the icon and the media items are fetched.
                if (!dialog.icon && dialog.media.empty())
                    continue;
                dialogs.push_back(dialog);
                for (const MediaRef& ref : dialog.allMedia())
                    keepRemote(ref);
            }
            if (config->branding.logo)
                keepRemote(*config->branding.logo);
            if (config->branding.defaultIcon)
                keepRemote(*config->branding.defaultIcon);
            return wanted;
        };
        std::pair<std::vector<Dialog>, std::unordered_set<URL>> wanted = co_await runBlocking(std::move(gather));
        // Downloads may take long; a reload meanwhile must not find this
        // snapshot still held.
        Branding branding = config->branding;
        config.reset();
        co_await media->prefetch(std::move(wanted.first), std::move(branding), maxBytes);
        co_await media->purge(std::move(wanted.second), retentionDays);
    };
    spawn("Media refresh", refresh(media_, std::move(config), maxBytes, retentionDays));
}

}  // namespace tallowick
