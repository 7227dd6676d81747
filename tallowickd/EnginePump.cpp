// The presentation pump and presenting one run on an agent.

#include "tallowickd/Engine.hpp"

#include "tallowickd/ReplyPayload.hpp"

#include "TallowickKit/Config/SettingsLimits.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Media/MediaError.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <limits>

namespace tallowick {

namespace {

// Lines an agent's answers cause, as often as its user makes dialogs be
// presented to it or reconnects it: within its user's rate.
constexpr LogTopic presentingTopic{"dialog presented", LineKind::event};
constexpr LogTopic resultRefused{"agent result refused", LineKind::event};
constexpr LogTopic presentationFailed{"presentation failed", LineKind::event};
constexpr LogTopic handedBack{"run handed back", LineKind::event};

Lane laneFor(DialogStyle style)
{
    switch (style) {
    case DialogStyle::banner:
        return Lane::banner;
    case DialogStyle::loginwindow:
        return Lane::loginwindow;
    case DialogStyle::window:
    case DialogStyle::fullscreen:
        break;
    }
    return Lane::user;
}

// Whole minutes as seconds, saturated instead of overflowing.
double minutesAsSeconds(std::int64_t minutes)
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 60;
    return static_cast<double>(std::clamp<std::int64_t>(minutes, -most, most) * 60);
}

constexpr std::int64_t shortestDeferral = 1;
constexpr std::int64_t longestDeferral = 525600;  // one year

// Checks an agent's result against the dialog that was presented. Banners
// are presented as windows, so a banner offers what a window would.
std::optional<std::string> problemWithResult(const RunResult& result, const Dialog& presented)
{
    // Values only for the dialog's own fields.
    for (const auto& [fieldID, value] : result.fields)
        if (std::none_of(presented.fields.begin(), presented.fields.end(),
                         [&](const Field& field) { return field.id == fieldID; }))
            return "a value for a field the dialog does not have";
    Dialog offered = presented;
    if (offered.style == DialogStyle::banner)
        offered.style = DialogStyle::window;
    const std::vector<DialogButton> buttons = offered.effectiveButtons();
    const DialogButton* pressed = nullptr;
    if (result.button) {
        for (const DialogButton& button : buttons)
            if (button.id == *result.button)
                pressed = &button;
        if (!pressed)
            return "no button '" + cutPeerText(*result.button, longestPeerName) + "'";
    }
    if (result.outcome == RunOutcome::button && !pressed)
        return "no button pressed";
    if (result.outcome == RunOutcome::deferred) {
        const std::optional<std::vector<std::int64_t>> options = pressed ? pressed->deferralOptions() : std::nullopt;
        if (!options)
            return "a deferral without a deferring button";
        if (!result.deferMinutes)
            return "a deferral without minutes";
        if (!options->empty() && std::find(options->begin(), options->end(), *result.deferMinutes) == options->end())
            return "a deferral of " + std::to_string(*result.deferMinutes) + " minutes, which is not offered";
    }
    return std::nullopt;
}

// What sending a dialog holds until the agent has read it: the prepared
// copy, its coded form and the text it becomes, three times the dialog's
// size at the most, given back as each goes.
std::size_t sendingBytes(std::size_t dialogBytes)
{
    return 3 * dialogBytes;
}

} // namespace

asio::awaitable<void> Engine::pump()
{
    for (const Lane lane : allLanes) {
        // 1. A lane presenting, or whose agent is being asked, is busy.
        if (presenting_.count(lane) || asking_.count(lane))
            continue;
        // 2. The first due run of this lane that may be shown to the console
        // user; it stays queued, and is known by its identifier from here on
        // (nothing of it is copied).
        // (A lane without a due run needs no console user looked up.)
        auto inLane = [lane](const QueuedRun& queued) { return laneFor(queued.dialog.style) == lane; };
        // A run an agent still shows goes back to it first, due or not.
        const std::vector<QueuedRun>& items = queue_.items();
        const bool handingBack =
            !resumable_.empty() && std::any_of(items.begin(), items.end(), [&](const QueuedRun& run) {
                return inLane(run) && resumable_.count(run.id);
            });
        if (!handingBack && !queue_.next(clock().now(), inLane))
            continue;
        const std::optional<ConsoleUser> console = co_await laneConsole(lane);
        const std::optional<std::uint32_t> consoleUID = console ? std::optional(console->uid) : std::nullopt;
        if (presenting_.count(lane) || asking_.count(lane))
            continue;
        if (handingBack && handBack(lane, consoleUID))
            continue;
        const Date now = clock().now();
        const QueuedRun* first = queue_.next(now, [&](const QueuedRun& queued) {
            return inLane(queued) && (lane == Lane::loginwindow || presentableTo(queued, consoleUID));
        });
        if (!first)
            continue;
        const std::string runID = first->id;
        const std::string dialogID = first->dialog.id;
        const std::optional<std::string> workflowID = first->workflowID;
        const Priority priority = first->priority;
        const Date enqueuedAt = first->enqueuedAt;
        first = nullptr;
        const std::shared_ptr<const Configuration> config = config_;
        const Settings& settings = config->settings;

        // Busy for every other pass until this one is done with the lane.
        asking_.insert(lane);
        struct Release {
            std::set<Lane>& asking;
            Lane lane;
            ~Release() { asking.erase(lane); }
        } release{asking_, lane};

        std::shared_ptr<AgentLink> agent;
        if (lane == Lane::loginwindow) {
            // 3. Login-window notices.
            if (!settings.loginWindowNoticesEnabled) {
                queue_.remove(runID);
                log().log(LogLevel::notice, LogCategory::engine, "Login window notices are disabled; dropping run",
                          workflowID, runID);
                RunResult dropped;
                dropped.runID = runID;
                dropped.dialogID = dialogID;
                dropped.workflowID = workflowID;
                dropped.outcome = RunOutcome::cancelled;
                dropped.message = "Cancelled";
                dropped.exitCode = rawValue(ExitCode::dismissed);
                resolveWaiters(runID, dropped);
                continue;
            }
            agent = agentFor(lane, std::nullopt);
            if (!agent) {
                if (!co_await consoleUser())
                    log().log(LogLevel::debug, LogCategory::engine, "No loginwindow agent available; run stays queued",
                              workflowID, runID);
                continue;
            }
        } else {
            // 4. The console user's agent.
            agent = agentFor(lane, console);
            if (!agent) {
                log().log(LogLevel::debug, LogCategory::engine,
                          "No " + std::string(rawValue(lane)) + " agent available; run stays queued", workflowID,
                          runID);
                continue;
            }
            // 5. Is now a good moment? Critical runs are not asked.
            if (priority != Priority::critical) {
                const double waited = now.secondsSince(enqueuedAt);
                const double limit = minutesAsSeconds(settings.presentationDeferralMaxMinutes);
                const std::optional<AgentResponse> answer = co_await askReadiness(
                    agent, AgentRequest::ReadinessQuestion{priority, settings.loginGracePeriodSeconds,
                                                           settings.respectFocusAndPresenting});
                // The agent no longer serves the lanes (the console user
                // changed, a newer agent took them, or it hung): the run
                // stays queued, for a pass once this lane is free.
                if (!servesConsole(*agent)) {
                    passAfterWithdrawals();
                    continue;
                }
                const auto* readiness = answer ? answer->as<AgentResponse::ReadinessAnswer>() : nullptr;
                if (readiness && !readiness->readiness.ready && waited < limit) {
                    const std::optional<std::string>& reason = readiness->readiness.reason;
                    const double delay = reason && *reason == "grace" ? 10 : 30;
                    // Only a run still queued is postponed.
                    queue_.postpone(runID, now.addingSeconds(delay));
                    log().log(LogLevel::debug, LogCategory::engine,
                              "Agent not ready (" + cutPeerText(reason.value_or("?"), longestPeerName) +
                                  "); retrying",
                              workflowID, runID);
                    continue;
                }
            }
        }

        // 6. Hand it over, if it is still queued, the lane still free and
        // the agent still the console user's.
        if (presenting_.count(lane) || !servesConsole(*agent))
            continue;
        std::optional<QueuedRun> taken = queue_.remove(runID);
        if (!taken)
            continue;
        presenting_.insert_or_assign(lane, PresentingRun{taken->id, taken->workflowID});
        spawn("Presentation", present(std::move(*taken), lane, std::move(agent)));
    }
    passWhenNextDue();
}

bool Engine::handBack(Lane lane, std::optional<std::uint32_t> consoleUID)
{
    // In queue order, the runs of this lane that an agent still shows.
    std::vector<std::string> candidates;
    for (const QueuedRun& run : queue_.items())
        if (laneFor(run.dialog.style) == lane && resumable_.count(run.id))
            candidates.push_back(run.id);
    for (const std::string& runID : candidates) {
        const auto agent = agents_.find(resumable_.at(runID));
        const std::vector<QueuedRun>& items = queue_.items();
        const auto run =
            std::find_if(items.begin(), items.end(), [&](const QueuedRun& queued) { return queued.id == runID; });
        if (agent == agents_.end()) {
            resumable_.erase(runID);
            continue;
        }
        // Only the agent the lane would choose now is handed a run back,
        // whatever other agent names it: the login window's lane is its
        // agent's, the others the console user's newest agent's.
        const std::shared_ptr<AgentLink> chosen =
            lane == Lane::loginwindow ? agentFor(lane, std::nullopt) : consoleUID ? consoleAgent(*consoleUID) : nullptr;
        if (chosen != agent->second || !servesConsole(*agent->second) ||
            (lane != Lane::loginwindow && !presentableTo(*run, consoleUID))) {
            // Its agent does not serve the lane: the run leaves that
            // screen and goes the usual way.
            resumable_.erase(runID);
            spawn("Dismissal", dismissOn(agent->second, runID));
            continue;
        }
        const std::shared_ptr<AgentLink> link = agent->second;
        resumable_.erase(runID);
        std::optional<QueuedRun> taken = queue_.remove(runID);
        presenting_.insert_or_assign(lane, PresentingRun{taken->id, taken->workflowID});
        log().logLimited({handedBack, link->hello().uid, {}, clock().now().secondsSinceReference}, LogLevel::info,
                         LogCategory::engine,
                         "Handing the run back to uid " + std::to_string(link->hello().uid) +
                             "'s agent, which still shows it",
                         taken->workflowID, runID);
        spawn("Presentation", present(std::move(*taken), lane, link, Presentation::handedBack));
        return true;
    }
    return false;
}

void Engine::passWhenNextDue()
{
    // Runs already due wait for their lane, which a finished presentation
    // frees with a pass of its own.
    const Date now = clock().now();
    const std::optional<Date> next = queue_.earliestNotBefore(now);
    if (!next || (duePassAt_ && now < *duePassAt_ && !(*next < *duePassAt_)))
        return;
    duePassAt_ = next;
    duePass_ = clock().startTimer(executor(), next->secondsSince(now), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->duePassAt_.reset();
            self->spawn("Presentation pass", self->pump());
        }
    });
}

asio::awaitable<void> Engine::present(QueuedRun run, Lane lane, std::shared_ptr<AgentLink> agent, Presentation how)
{
    // Frees the lane when this attempt is done with it.
    auto freeLane = [this, lane, &run] {
        const auto found = presenting_.find(lane);
        if (found != presenting_.end() && found->second.id == run.id)
            presenting_.erase(found);
    };

    // 1. Count the attempt; a run handed back to the agent that still
    // shows it is the attempt under way.
    if (how == Presentation::fresh)
        ++run.attempts;

    // 2. The workflow is presenting.
    if (run.workflowID) {
        if (std::optional<WorkflowState> state = co_await storedState(*run.workflowID)) {
            state->status = WorkflowStatus::presenting;
            ++stateGeneration_[*run.workflowID];
            co_await saveState(std::move(*state));
        }
    }

    // 3. The dialog's media as local files. A one-off dialog of an
    // unprivileged user is that user's: charged and bounded, and what it
    // made the cache write goes with the hold; the others are the
    // administrator's.
    std::shared_ptr<const Configuration> config = config_;
    const std::int64_t maxBytes = maxMediaBytes(config->settings);
    MediaOwner mediaOwner = MediaOwner::administrator();
    const auto queuedBy = runOwners_.find(run.id);
    if (!run.workflowID && queuedBy != runOwners_.end() && !Caller{queuedBy->second, 0}.isPrivileged())
        mediaOwner = MediaOwner::user(queuedBy->second);
    std::optional<Dialog> prepared;
    MediaHold mediaHold;
    std::string mediaProblem, loggedProblem;
    // A user's bound on what its dialogs keep in the media cache is known
    // at once: trying again later would meet it again, so the run ends now.
    bool overUserBound = false;
    try {
        HeldDialog held = co_await media_->localize(run.dialog, config->branding, maxBytes, mediaOwner);
        prepared = std::move(held.dialog);
        mediaHold = std::move(held.hold);
    } catch (const MediaError& error) {
        mediaProblem = error.description();
        loggedProblem = error.logDescription();
        overUserBound = error.kind() == MediaError::Kind::userLimit;
    } catch (const std::exception& error) {
        mediaProblem = loggedProblem = error.what();
    }
    if (!prepared) {
        log().log(LogLevel::error, LogCategory::media, "Media unavailable: " + loggedProblem, run.workflowID, run.id);
        freeLane();
        if (!overUserBound && run.attempts <= 5 && (run.workflowID || run.hasWaiter)) {
            run.notBefore = clock().now().addingSeconds(static_cast<double>(run.attempts) * 60);
            queue_.enqueue(run);
        } else {
            RunResult failed = RunResult::failure(run.id, run.dialog.id, ExitCode::mediaUnavailable, mediaProblem);
            failed.workflowID = run.workflowID;
            co_await finish(run, std::move(failed));
        }
        co_await pump();
        co_return;
    }

    // 4. Branding images; one that cannot be prepared is left out.
    Branding branding = config->branding;
    for (std::optional<MediaRef>* image : {&branding.logo, &branding.defaultIcon}) {
        if (!*image)
            continue;
        std::optional<MediaRef> local;
        try {
            local = co_await media_->localize(**image, config->branding, maxBytes);
        } catch (const std::exception&) {
        }
        *image = std::move(local);
    }

    // 5. The user-context scripts the dialog's buttons name, each once.
    std::vector<Script> userScripts;
    std::set<std::string> named;
    for (const Action& action : prepared->allActions()) {
        const auto* runScript = action.as<Action::RunScript>();
        if (!runScript || !named.insert(runScript->id).second)
            continue;
        const auto script = config->scripts.find(runScript->id);
        if (script != config->scripts.end() && script->second.runAs == ScriptRunAs::user)
            userScripts.push_back(script->second);
    }

    // 6.–8. The request, sent; the one answer awaited. It carries the
    // prepared dialog, not a second copy of the run's.
    PresentRequest request;
    request.run = QueuedRun(run.id, std::move(*prepared), run.workflowID, run.stage, run.priority, run.enqueuedAt,
                            run.targetUID, run.hasWaiter, run.bannerFallback);
    request.run.notBefore = run.notBefore;
    request.run.attempts = run.attempts;
    prepared.reset();
    request.branding = std::move(branding);
    request.userScripts = std::move(userScripts);
    request.respectBusy = config->settings.respectFocusAndPresenting;
    request.busyMaxMinutes = config->settings.presentationDeferralMaxMinutes;
    const std::optional<std::string> agentUser = agent->hello().user;
    std::string line = "Presenting '" + cutPeerText(run.dialog.id, longestPeerName) + "' (" +
                       std::string(rawValue(run.dialog.style)) + ") to " +
                       cutPeerText(agentUser.value_or("loginwindow"), longestPeerName);
    // Within the rate of the agent's user, who can make a dialog be
    // presented again and again by reconnecting its agent in a loop (a
    // newer agent takes the dialog back from the older one).
    log().logLimited({presentingTopic, agent->hello().uid, {}, clock().now().secondsSinceReference}, LogLevel::info,
                     LogCategory::engine, std::move(line), run.workflowID, run.id);
    // What sending a user's dialog holds until the agent has read it is
    // charged to its user whatever else the user holds (one run presents
    // on a lane at a time); root's and workflows' are charged to nobody.
    // The answer is awaited while this presentation holds its keeper: one
    // taken back lets it go, and an answer that still comes is read as any
    // other frame.
    std::shared_ptr<Ledger::Charge> sending;
    if (const auto held = holdings_.find(run.id); held != holdings_.end() && held->second.limits()) {
        sending = std::make_shared<Ledger::Charge>(held->second.split(0));
        sending->force(sendingBytes(held->second.bytes()));
    }
    auto awaited = std::make_shared<bool>(true);
    // Named first: a converted temporary inside co_await is destroyed twice
    // by this compiler.
    AgentRequest presentation(AgentRequest::Present{std::move(request)});
    asio::awaitable<AgentLink::Exchange> exchange = agent->exchange(
        std::move(presentation), std::move(sending), AgentLink::Answer{answerRoom(run), awaited});
    std::optional<AgentLink::Exchange> asked = co_await ask(agent, std::move(exchange), Asking{.watched = true});
    if (!asked) {
        mediaHold.reset();
        awaited.reset();
        co_await takeBack(std::move(run), lane, std::move(agent));
        co_return;
    }
    const AgentLink::Exchange exchanged = std::move(*asked);
    asked.reset();
    const AgentResponse& answer = exchanged.response;

    // 10. What the answer means. A request too large to send would be as
    // large on every attempt: the run fails at once, on any lane, and the
    // agent, whose connection is untouched, stays in service.
    std::optional<RunResult> result;
    bool personAnswered = false;
    if (exchanged.delivery == AgentLink::Delivery::tooLarge) {
        const std::string message = answer.as<AgentResponse::Error>()->message;
        log().log(LogLevel::error, LogCategory::engine, "Presentation not sent: " + cutPeerText(message), run.workflowID,
                  run.id);
        result = RunResult::failure(run.id, run.dialog.id, ExitCode::internalError, message);
    } else if (const auto* failed = answer.as<AgentResponse::Error>()) {
        if (lane == Lane::loginwindow) {
            result.emplace();
            result->outcome = RunOutcome::dismissed;
            result->message = failed->message;
        } else if (exchanged.delivery == AgentLink::Delivery::connectionEnded && resumable_.count(run.id)) {
            // The agent came back while this waited for the end of its
            // old connection, and still shows the run: it goes back there.
            freeLane();
            mediaHold.reset();
            if (run.attempts > 0)
                --run.attempts;
            queue_.enqueue(run);
            co_await pump();
            co_return;
        } else if (run.attempts <= 2) {
            log().logLimited({presentationFailed, agent->hello().uid, {}, clock().now().secondsSinceReference},
                             LogLevel::error, LogCategory::engine,
                             "Presentation failed (" + cutPeerText(failed->message) + "); will retry", run.workflowID,
                             run.id);
            freeLane();
            mediaHold.reset();
            run.notBefore = clock().now().addingSeconds(30);
            queue_.enqueue(run);
            co_await markQueued(run.workflowID);
            co_await pump();
            co_return;
        } else {
            result = RunResult::failure(run.id, run.dialog.id, ExitCode::internalError, failed->message);
        }
    } else if (const auto* answered = answer.as<AgentResponse::Result>()) {
        // The answer is the run's owner's: a run of root's or of a workflow
        // answered on a user's screen stays root's (kept among root's
        // results, charged to nobody), never the answering user's.
        result = answered->result;
        personAnswered = true;
        if (const std::optional<std::string> problem = problemWithResult(*result, run.dialog)) {
            log().logLimited({resultRefused, agent->hello().uid, {}, clock().now().secondsSinceReference},
                             LogLevel::error, LogCategory::engine, "Agent result refused: " + *problem,
                             run.workflowID, run.id);
            result = RunResult::failure(run.id, run.dialog.id, ExitCode::internalError, "Invalid agent reply");
            personAnswered = false;
        }
    } else {
        result = RunResult::failure(run.id, run.dialog.id, ExitCode::internalError, "Unexpected agent reply");
    }

    // 11. Completed with what the daemon knows: its own identifiers, the
    // user name of the agent's registration, the deferral time from now.
    result->runID = run.id;
    result->dialogID = run.dialog.id;
    result->workflowID = run.workflowID;
    result->user = agentUser;
    if (result->deferMinutes)
        result->deferMinutes = std::clamp(*result->deferMinutes, shortestDeferral, longestDeferral);
    if (result->outcome == RunOutcome::deferred && result->deferMinutes)
        result->deferredUntil = clock().now().addingSeconds(static_cast<double>(*result->deferMinutes) * 60);
    result->exitCode = rawValue(exitCodeForResult(*result, &run.dialog));

    // A person's answer is kept on disk before anything is done with it,
    // while the lane is still marked: a restart from here on finishes the
    // run from it and never shows it again.
    if (personAnswered)
        co_await keepAnswer(run.id, KeptRun::Phase::answered, withoutSecrets(*result, run.dialog));

    // 9. The lane is free again, whatever the answer, and the media the
    // agent showed are no longer needed.
    freeLane();
    mediaHold.reset();

    // 12. Finished, then the next pass.
    co_await finish(run, std::move(*result), Resumption::none, agent->hello().uid);
    co_await pump();
}

} // namespace tallowick
