#include "TallowickAgent/BannerPresenter.hpp"

#include "TallowickAgent/UserScriptFolder.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/System/UniqueFd.hpp"
#include "TallowickUI/Markdown/BannerText.hpp"
#include "TallowickUI/Markdown/InlineMarkdown.hpp"
#include "TallowickUI/Presenter/PreferredLanguages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

constexpr std::size_t maximumButtons = 4;
constexpr std::string_view buttonKeyPrefix = "btn:";
const std::string defaultActionKey = "default";
const std::string replyActionKey = "inline-reply";
const std::string applicationName = "Tallowick";
const std::string desktopEntry = "com.copperfen.Tallowick";

// The longest single wait of a time-out: the loop's timers count
// milliseconds in an int, which holds about 24 days.
constexpr std::int64_t longestWaitSeconds = 86400;
// Time-outs beyond this are clamped to it.
constexpr std::int64_t longestTimeoutSeconds = 10LL * 365 * 86400;

bool offers(const std::vector<std::string>& capabilities, std::string_view name) {
    return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

const Field* firstTextField(const Dialog& dialog) {
    for (const Field& field : dialog.fields) {
        if (field.type == FieldType::text)
            return &field;
    }
    return nullptr;
}

DialogOutcome plainOutcome(RunOutcome outcome) {
    DialogOutcome result;
    result.outcome = outcome;
    return result;
}

class AttachmentError : public Error {
public:
    using Error::Error;
};

[[noreturn]] void failCopy(const std::filesystem::path& path, int error) {
    throw AttachmentError(path.string() + ": ", std::strerror(error));
}

} // namespace

struct BannerPresenter::Pending {
    explicit Pending(Dialog shown) : dialog(std::move(shown)) {}

    RunSource source = RunSource::workflow;
    Dialog dialog;
    Branding branding;
    std::shared_ptr<DialogActionHandler> handler;
    Done done;
    std::unique_ptr<MainLoop::Timer> timeout;
    // The seconds of the time-out still to wait while the machine is awake,
    // when the dialog has one.
    std::int64_t remainingSeconds = 0;
    std::optional<std::uint32_t> notificationID;  // once the server answered
    std::string server;                           // the server that holds it
    std::optional<std::filesystem::path> attachment;
    // A button was pressed and its actions run: what the server reports
    // afterwards (it may close the notification) does not end the run.
    bool answered = false;
    // The banner was clicked and the run goes on as a window: its
    // notification is withdrawn, and the window's outcome ends the run.
    bool inWindow = false;
};

std::shared_ptr<BannerPresenter> BannerPresenter::create(std::shared_ptr<BannerNotificationServer> server,
                                                         std::shared_ptr<MainLoop> loop,
                                                         std::optional<std::filesystem::path> attachmentFolder,
                                                         std::shared_ptr<RunPresenter> windows) {
    std::shared_ptr<BannerPresenter> presenter(
        new BannerPresenter(std::move(server), std::move(loop), std::move(attachmentFolder), std::move(windows)));
    std::weak_ptr<BannerPresenter> weak = presenter;
    BannerNotificationServer::Events events;
    events.actionInvoked = [weak](std::uint32_t id, std::string key) {
        if (auto self = weak.lock())
            self->handleAction(id, key, std::nullopt);
    };
    events.replied = [weak](std::uint32_t id, std::string text) {
        if (auto self = weak.lock())
            self->handleAction(id, replyActionKey, std::move(text));
    };
    events.closed = [weak](std::uint32_t id, std::uint32_t) {
        if (auto self = weak.lock())
            self->handleClosed(id);
    };
    events.vanished = [weak](std::string server) {
        if (auto self = weak.lock())
            self->handleVanished(server);
    };
    presenter->server_->setEvents(std::move(events));
    return presenter;
}

BannerPresenter::BannerPresenter(std::shared_ptr<BannerNotificationServer> server, std::shared_ptr<MainLoop> loop,
                                 std::optional<std::filesystem::path> attachmentFolder,
                                 std::shared_ptr<RunPresenter> windows)
    : server_(std::move(server)), loop_(std::move(loop)), attachmentFolder_(std::move(attachmentFolder)),
      windows_(std::move(windows)) {}

BannerPresenter::~BannerPresenter() {
    for (auto& [runID, entry] : pending_) {
        if (entry->attachment)
            ::unlink(entry->attachment->c_str());
    }
}

void BannerPresenter::capabilities(std::function<void(std::vector<std::string>)> done) {
    server_->capabilities([done = std::move(done)](std::optional<std::vector<std::string>> capabilities) {
        done(capabilities.value_or(std::vector<std::string>{}));
    });
}

bool BannerPresenter::authorizes(const std::vector<std::string>& capabilities) {
    return offers(capabilities, "actions");
}

bool BannerPresenter::takesText(const std::vector<std::string>& capabilities) {
    return offers(capabilities, "inline-reply");
}

void BannerPresenter::isAuthorized(std::function<void(bool)> done) {
    capabilities([done = std::move(done)](std::vector<std::string> offered) { done(authorizes(offered)); });
}

void BannerPresenter::canTakeText(std::function<void(bool)> done) {
    capabilities([done = std::move(done)](std::vector<std::string> offered) { done(takesText(offered)); });
}

bool BannerPresenter::posted(const std::string& runID) const {
    const auto found = pending_.find(runID);
    return found != pending_.end() && found->second->notificationID.has_value();
}

bool BannerPresenter::current(const std::string& runID, const std::shared_ptr<Pending>& entry) const {
    const auto found = pending_.find(runID);
    return entry && found != pending_.end() && found->second == entry;
}

BannerNotification BannerPresenter::notificationFor(const Dialog& dialog,
                                                    const std::vector<std::string>& capabilities,
                                                    const std::optional<std::string>& attachment) {
    const std::vector<std::string> languages = preferredLanguages();
    BannerNotification notification;
    notification.appName = applicationName;
    notification.desktopEntry = desktopEntry;
    notification.summary = dialog.title.resolved(languages);

    // No subtitle line exists: it leads the body.
    std::string body;
    if (dialog.subtitle)
        body = dialog.subtitle->resolved(languages);
    if (dialog.message) {
        if (!body.empty())
            body += "\n";
        body += BannerText::plain(dialog.message->resolved(languages));
    }
    // A server that reads markup would otherwise take "<" and "&" as tags;
    // one that offers links reads markup too, even when it does not say so.
    const bool readsMarkup = offers(capabilities, "body-markup") || offers(capabilities, "body-hyperlinks");
    notification.body = readsMarkup ? InlineMarkdown::escapeHtml(body) : body;

    const Field* textField = offers(capabilities, "inline-reply") ? firstTextField(dialog) : nullptr;
    const std::vector<DialogButton> buttons = dialog.effectiveButtons();
    // A click on the banner brings its choices back as a window.
    if (!buttons.empty())
        notification.actions.emplace_back(defaultActionKey, "");
    for (std::size_t i = 0; i < buttons.size() && i < maximumButtons; ++i) {
        const std::string title = buttons[i].label.resolved(languages);
        if (i == 0 && textField) {
            notification.actions.emplace_back(replyActionKey, title);
            notification.replySubmitLabel = title;
            notification.replyPlaceholder =
                (textField->placeholder ? *textField->placeholder : textField->label).resolved(languages);
        } else {
            notification.actions.emplace_back(std::string(buttonKeyPrefix) + buttons[i].id, title);
        }
    }

    const bool loud = dialog.priority == Priority::high || dialog.priority == Priority::critical;
    // A banner of high priority must not be missed: servers keep critical
    // ones on screen until they are answered (GNOME moves the others into
    // its message list after a few seconds, where no buttons show).
    notification.urgency = loud ? 2 : 1;
    if (loud)
        notification.soundName = "message-new-instant";
    notification.suppressSound = !loud;
    notification.imagePath = attachment;
    // The run's own time-out ends it; the server keeps it until then.
    notification.expireTimeout = 0;
    notification.resident = true;
    return notification;
}

std::optional<std::string> BannerPresenter::attachmentPath(const Dialog& dialog) {
    for (const MediaItem& item : dialog.media) {
        if (item.kind != MediaKind::image)
            continue;
        const MediaRef light = item.source.variant(false);
        if (const auto* file = std::get_if<MediaRef::Path>(&light.node))
            return file->path;
    }
    if (dialog.icon) {
        const MediaRef light = dialog.icon->variant(false);
        if (const auto* file = std::get_if<MediaRef::Path>(&light.node))
            return file->path;
    }
    return std::nullopt;
}

std::filesystem::path BannerPresenter::copyForAttachment(const std::filesystem::path& source,
                                                         const std::filesystem::path& folder) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in)
        failCopy(source, errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        failCopy(source, errno);
    // A device or a pipe would never end.
    if (!S_ISREG(info.st_mode))
        throw AttachmentError(source.string() + ": ", "not a regular file");
    std::string extension = source.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    const std::filesystem::path copy = folder / ("tallowick-" + randomUUID() + "." + extension);
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        failCopy(copy, errno);
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            const int error = errno;
            ::unlink(copy.c_str());
            failCopy(source, error);
        }
        if (count == 0)
            break;
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(count)) {
            const ssize_t done = ::write(out.get(), buffer + written, static_cast<std::size_t>(count) - written);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0) {
                const int error = done < 0 ? errno : EIO;
                ::unlink(copy.c_str());
                failCopy(copy, error);
            }
            written += static_cast<std::size_t>(done);
        }
    }
    return copy;
}

void BannerPresenter::present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                              std::shared_ptr<DialogActionHandler> handler, Done done) {
    std::shared_ptr<Pending> entry =
        begin(runID, source, std::move(dialog), std::move(branding), std::move(handler), std::move(done));
    std::weak_ptr<BannerPresenter> weak = weak_from_this();
    std::weak_ptr<Pending> weakEntry = entry;
    capabilities([weak, weakEntry, runID](std::vector<std::string> offered) {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        if (self && self->current(runID, entry))
            self->post(runID, entry, offered);
    });
}

void BannerPresenter::present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                              std::shared_ptr<DialogActionHandler> handler, Done done,
                              std::vector<std::string> capabilities) {
    std::shared_ptr<Pending> entry =
        begin(runID, source, std::move(dialog), std::move(branding), std::move(handler), std::move(done));
    post(runID, entry, capabilities);
}

std::shared_ptr<BannerPresenter::Pending> BannerPresenter::begin(const std::string& runID, RunSource source,
                                                                 Dialog dialog, Branding branding,
                                                                 std::shared_ptr<DialogActionHandler> handler,
                                                                 Done done) {
    // One run identifier, one banner: a second present of a pending run
    // ends the first as cancelled.
    complete(runID, plainOutcome(RunOutcome::cancelled));

    auto entry = std::make_shared<Pending>(std::move(dialog));
    if (std::optional<std::string> source = attachmentPath(entry->dialog)) {
        try {
            const std::filesystem::path folder = attachmentFolder_ ? *attachmentFolder_ : UserScriptFolder::ensure();
            entry->attachment = copyForAttachment(*source, folder);
        } catch (const Error&) {
            // The banner goes out without its image.
        }
    }
    entry->source = source;
    entry->branding = std::move(branding);
    entry->handler = std::move(handler);
    entry->done = std::move(done);
    pending_[runID] = entry;
    // The run is pending from here: its time-out counts, and dismissing it
    // ends it, while the server is asked.
    if (entry->dialog.timeoutSeconds > 0) {
        entry->remainingSeconds = std::min(entry->dialog.timeoutSeconds, longestTimeoutSeconds);
        awaitTimeout(runID, entry);
    }
    return entry;
}

void BannerPresenter::post(const std::string& runID, const std::shared_ptr<Pending>& entry,
                           const std::vector<std::string>& capabilities) {
    std::optional<std::string> attachment;
    if (entry->attachment)
        attachment = entry->attachment->string();
    const BannerNotification notification = notificationFor(entry->dialog, capabilities, attachment);
    std::weak_ptr<BannerPresenter> weak = weak_from_this();
    std::weak_ptr<Pending> weakEntry = entry;
    server_->notify(notification, [weak, weakEntry, runID](BannerNotificationServer::NotifyResult result) {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        const bool current = self && self->current(runID, entry);
        if (const auto* error = std::get_if<std::string>(&result)) {
            if (!current)
                return;
            Log::shared().log(LogLevel::error, LogCategory::agent, "Notification failed: " + *error, std::nullopt,
                              runID);
            self->complete(runID, plainOutcome(RunOutcome::cancelled));
            return;
        }
        const auto& posted = std::get<BannerNotificationServer::Posted>(result);
        if (!current) {
            // The run ended before the server answered: withdraw it now.
            if (self)
                self->server_->close(posted.id);
            return;
        }
        entry->notificationID = posted.id;
        entry->server = posted.server;
    });
    Log::shared().log(LogLevel::info, LogCategory::agent, "Banner delivered", std::nullopt, runID);
}

void BannerPresenter::awaitTimeout(const std::string& runID, const std::shared_ptr<Pending>& entry) {
    const std::int64_t step = std::min(entry->remainingSeconds, longestWaitSeconds);
    std::weak_ptr<BannerPresenter> weak = weak_from_this();
    std::weak_ptr<Pending> weakEntry = entry;
    // Replaced by the next step, or dropped when the run ends.
    entry->timeout = loop_->startRepeating(std::chrono::seconds(step), [weak, weakEntry, runID, step] {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        if (!self || !self->current(runID, entry))
            return;
        entry->remainingSeconds -= step;
        if (entry->remainingSeconds > 0)
            self->awaitTimeout(runID, entry);
        else
            self->complete(runID, plainOutcome(RunOutcome::timeout));
    });
}

void BannerPresenter::complete(const std::string& runID, const DialogOutcome& outcome) {
    auto found = pending_.find(runID);
    if (found == pending_.end())
        return;
    std::shared_ptr<Pending> entry = found->second;
    pending_.erase(found);
    entry->timeout.reset();
    if (entry->notificationID)
        server_->close(*entry->notificationID);
    // Ended by its time-out or by the agent while it is a window: the
    // window goes too. Its own report comes after the run has ended.
    if (entry->inWindow)
        windows_->dismiss(runID);
    if (entry->attachment)
        ::unlink(entry->attachment->c_str());
    if (entry->done)
        entry->done(outcome);
}

void BannerPresenter::dismiss(const std::string& runID) { complete(runID, plainOutcome(RunOutcome::cancelled)); }

void BannerPresenter::dismissAll() {
    std::vector<std::string> runs;
    for (const auto& [runID, entry] : pending_)
        runs.push_back(runID);
    for (const std::string& runID : runs)
        complete(runID, plainOutcome(RunOutcome::cancelled));
}

std::optional<std::string> BannerPresenter::runOf(std::uint32_t id) const {
    for (const auto& [runID, entry] : pending_) {
        if (entry->notificationID == id)
            return runID;
    }
    return std::nullopt;
}

void BannerPresenter::handleAction(std::uint32_t id, const std::string& actionKey, std::optional<std::string> text) {
    const std::optional<std::string> runID = runOf(id);
    if (!runID)
        return;
    const Pending& entry = *pending_.at(*runID);
    const std::vector<DialogButton> buttons = entry.dialog.effectiveButtons();

    std::optional<std::string> buttonID;
    if (actionKey == defaultActionKey && !buttons.empty()) {
        if (windows_ && !entry.answered)
            showAsWindow(*runID);
        // Without a window the banner stays, with its buttons where the
        // server shows them.
        return;
    }
    if (actionKey == replyActionKey) {
        if (!buttons.empty())
            buttonID = buttons.front().id;
    } else if (actionKey.starts_with(buttonKeyPrefix)) {
        buttonID = actionKey.substr(buttonKeyPrefix.size());
    }

    const DialogButton* button = nullptr;
    if (buttonID) {
        for (const DialogButton& candidate : buttons) {
            if (candidate.id == *buttonID) {
                button = &candidate;
                break;
            }
        }
    }
    if (!button) {
        complete(*runID, plainOutcome(RunOutcome::dismissed));
        return;
    }
    FieldValueMap fields;
    if (text) {
        if (const Field* field = firstTextField(entry.dialog))
            fields[field->id] = *text;
    }
    press(*runID, *button, std::move(fields));
}

void BannerPresenter::press(const std::string& runID, const DialogButton& button, FieldValueMap fields) {
    std::shared_ptr<Pending> entry = pending_.at(runID);
    // The handler takes one press at a time; the first press decides.
    if (entry->answered)
        return;
    entry->answered = true;
    std::optional<std::int64_t> deferMinutes;
    if (std::optional<std::vector<std::int64_t>> options = button.deferralOptions(); options && !options->empty())
        deferMinutes = options->front();

    DialogOutcome outcome;
    outcome.outcome = deferMinutes ? RunOutcome::deferred : RunOutcome::button;
    outcome.buttonID = button.id;
    outcome.fields = fields;
    outcome.deferMinutes = deferMinutes;

    std::weak_ptr<BannerPresenter> weak = weak_from_this();
    std::weak_ptr<Pending> weakEntry = entry;
    std::shared_ptr<MainLoop> loop = loop_;
    // The handler may answer on any thread; the run ends on the main one.
    // Its answer is not part of the outcome.
    // A banner's time-out presses nothing: only a person gets here.
    entry->handler->perform(button, fields, deferMinutes, PressCause::person,
                            [loop, weak, weakEntry, runID, outcome](bool) {
        loop->post([weak, weakEntry, runID, outcome] {
            auto self = weak.lock();
            auto entry = weakEntry.lock();
            if (self && self->current(runID, entry))
                self->complete(runID, outcome);
        });
    });
}

void BannerPresenter::showAsWindow(const std::string& runID) {
    std::shared_ptr<Pending> entry = pending_.at(runID);
    entry->inWindow = true;
    if (entry->notificationID) {
        // Withdrawn first, so that its close is no longer this run's.
        const std::uint32_t id = *entry->notificationID;
        entry->notificationID.reset();
        server_->close(id);
    }
    Log::shared().log(LogLevel::info, LogCategory::agent, "Banner clicked; showing it as a window", std::nullopt,
                      runID);
    Dialog dialog = entry->dialog;
    dialog.style = DialogStyle::window;
    // The banner's time-out keeps counting from when the run was handed
    // over; a countdown of the window's own would start it again.
    dialog.timeoutSeconds = 0;
    std::weak_ptr<BannerPresenter> weak = weak_from_this();
    std::weak_ptr<Pending> weakEntry = entry;
    windows_->present(runID, entry->source, std::move(dialog), entry->branding, entry->handler,
                      [weak, weakEntry, runID](const DialogOutcome& outcome) {
                          auto self = weak.lock();
                          auto entry = weakEntry.lock();
                          if (!self || !self->current(runID, entry))
                              return;
                          // The window is gone already.
                          entry->inWindow = false;
                          self->complete(runID, outcome);
                      });
}

void BannerPresenter::handleClosed(std::uint32_t id) {
    const std::optional<std::string> runID = runOf(id);
    if (!runID || pending_.at(*runID)->answered)
        return;
    // Our own closes come after the run has left `pending_`: this one was
    // the user's or the server's (an expiry), both without an answer.
    pending_.at(*runID)->notificationID.reset();
    complete(*runID, plainOutcome(RunOutcome::dismissed));
}

void BannerPresenter::handleVanished(const std::string& server) {
    std::vector<std::string> runs;
    for (const auto& [runID, entry] : pending_) {
        if (!entry->answered && entry->notificationID && entry->server == server)
            runs.push_back(runID);
    }
    for (const std::string& runID : runs) {
        pending_.at(runID)->notificationID.reset();
        complete(runID, plainOutcome(RunOutcome::dismissed));
    }
}

} // namespace tallowick
