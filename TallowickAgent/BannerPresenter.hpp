#pragma once

// Shows a banner-style run as a desktop notification and turns the user's
// reaction into one DialogOutcome, as the dialog presenter does for windows:
//
//     auto banners = BannerPresenter::create(server, loop);
//     banners->isAuthorized([=](bool authorized) {
//         if (authorized)
//             banners->present(runID, RunSource::workflow, dialog, branding, executor, done);
//     });
//
// A banner carries at most four buttons (actions "btn:<id>", so no button
// can pose as the click on the banner, "default"), and at most one line of
// text input for the first text field, which only a server with inline
// replies can take (canTakeText()). A pressed button's actions run through
// the run's handler before the outcome is reported. The run ends once: by
// the user's reaction, its time-out, a refused notification, the server
// closing the notification or leaving the bus (dismissed), or the agent
// (cancelled). An attached image is a private copy (0600, in the user's
// private folder) that is removed when the run ends.
//
// A time-out counts the seconds the banner is up while the machine is
// awake, as a window dialog's countdown does: the loop's timers run on the
// monotonic clock, which stands still while the machine sleeps and never
// moves with the date. A banner of 30 s whose lid closes after 10 s stays
// 20 s more once the machine is back, and setting the date changes
// nothing. The time-out is waited for in steps of at most a day, so that any
// length (up to the ten-year clamp) fits the loop's millisecond timers.
//
// The server is never waited for: its capabilities and each notification
// are asked for without blocking. A server that does not tell its
// capabilities in time counts as none, and a notification it does not take
// in time as refused. Main thread only.

#include "TallowickAgent/BannerNotificationServer.hpp"
#include "TallowickAgent/RunPresenter.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

class BannerPresenter final : public RunPresenter, public std::enable_shared_from_this<BannerPresenter> {
public:
    // `attachmentFolder`: where image copies go; none: the user's private
    // folder (the one inline user scripts use). The loop's timers time the
    // runs' time-outs.
    static std::shared_ptr<BannerPresenter> create(std::shared_ptr<BannerNotificationServer> server,
                                                   std::shared_ptr<MainLoop> loop,
                                                   std::optional<std::filesystem::path> attachmentFolder = std::nullopt);
    ~BannerPresenter() override;

    // Asks whether banners can be shown now: a notification server owns the
    // name and offers actions. `done` gets the answer on the main thread
    // (false when the server does not answer in time).
    void isAuthorized(std::function<void(bool)> done);

    // Asks whether the server takes a line of text with a button (inline
    // reply), as isAuthorized() does; a banner with a text field needs it.
    void canTakeText(std::function<void(bool)> done);

    // RunPresenter: `done` runs once on the main thread with the outcome.
    void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                 std::shared_ptr<DialogActionHandler> handler, Done done) override;

    // Ends that run with the outcome; nothing when it is not pending.
    void complete(const std::string& runID, const DialogOutcome& outcome);

    // RunPresenter: the run (or every run) ends as cancelled.
    void dismiss(const std::string& runID) override;
    void dismissAll() override;
    void cancelAll() { dismissAll(); }

    bool pending(const std::string& runID) const { return pending_.contains(runID); }
    std::size_t pendingCount() const { return pending_.size(); }

    // What a run of the dialog posts, with an attachment path when given.
    static BannerNotification notificationFor(const Dialog& dialog, const std::vector<std::string>& capabilities,
                                              const std::optional<std::string>& attachment);

    // The file path of the image to attach: the first image media item's
    // (light) file, else the icon's; none for symbols, data and remote
    // references.
    static std::optional<std::string> attachmentPath(const Dialog& dialog);

    // Copies a regular file into `folder` as "tallowick-<UUID>.<ext>",
    // readable by the user only. Throws Error.
    static std::filesystem::path copyForAttachment(const std::filesystem::path& source,
                                                   const std::filesystem::path& folder);

private:
    struct Pending;

    BannerPresenter(std::shared_ptr<BannerNotificationServer> server, std::shared_ptr<MainLoop> loop,
                    std::optional<std::filesystem::path> attachmentFolder);

    // Waits for the next step of the run's time-out, a day at most; ends
    // the run once no time is left.
    void awaitTimeout(const std::string& runID, const std::shared_ptr<Pending>& entry);
    // Posts the run's notification once the server's capabilities are known.
    void post(const std::string& runID, const std::shared_ptr<Pending>& entry,
              const std::vector<std::string>& capabilities);
    // Whether `entry` is still the pending run of that identifier.
    bool current(const std::string& runID, const std::shared_ptr<Pending>& entry) const;

    void handleAction(std::uint32_t id, const std::string& actionKey, std::optional<std::string> text);
    void handleClosed(std::uint32_t id);
    void handleVanished(const std::string& server);
    void press(const std::string& runID, const DialogButton& button, FieldValueMap fields);
    std::optional<std::string> runOf(std::uint32_t id) const;

    std::shared_ptr<BannerNotificationServer> server_;
    std::shared_ptr<MainLoop> loop_;
    std::optional<std::filesystem::path> attachmentFolder_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
};

} // namespace tallowick
