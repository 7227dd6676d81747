#pragma once

// Shows a banner-style run as a desktop notification and turns the user's
// reaction into one DialogOutcome, as the dialog presenter does for windows:
//
//     auto banners = BannerPresenter::create(server, loop);
//     banners->capabilities([=](std::vector<std::string> offered) {
//         if (BannerPresenter::authorizes(offered))
//             banners->present(runID, RunSource::workflow, dialog, branding, executor, done, offered);
//     });
//
// One run asks the server for its capabilities once: the answer that
// decides whether it can be a banner is the one it is posted with.
//
// A banner carries at most four buttons (actions "btn:<id>", so no button
// can pose as the click on the banner, "default"), and at most one line of
// text input for the first text field, which only a server with inline
// replies can take (canTakeText()). A pressed button's actions run through
// the run's handler before the outcome is reported. The run ends once: by
// the user's reaction, its time-out, a refused notification, the server
// closing the notification or leaving the bus (dismissed), or the agent
// (cancelled).
//
// A click on the banner itself answers nothing: desktops send it for a
// click anywhere on the notification, its entry in a message list included,
// where the buttons are not even shown, so a person who only meant to read
// it would otherwise have pressed a button. The click brings the choices
// back instead: the run leaves the notification and goes on as a window of
// the window presenter, whose outcome becomes the run's. Without a window
// presenter the click does nothing and the banner stays. A banner without
// buttons has no choices to bring back, and the click dismisses it. An attached image is a private copy (0600, in the user's
// private folder) that is removed when the run ends.
//
// A time-out counts from the moment the run is handed over (present()),
// not from when the server shows the notification: a server slow to answer
// takes its time out of it. It counts while the machine is awake, as a
// window dialog's countdown does: the loop's timers run on the monotonic
// clock, which stands still while the machine sleeps and never moves with
// the date. A banner of 30 s whose lid closes 10 s after it was handed over
// stays 20 s more once the machine is back, and setting the date changes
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
    // runs' time-outs. `windows` shows a run whose banner was clicked.
    static std::shared_ptr<BannerPresenter> create(std::shared_ptr<BannerNotificationServer> server,
                                                   std::shared_ptr<MainLoop> loop,
                                                   std::optional<std::filesystem::path> attachmentFolder = std::nullopt,
                                                   std::shared_ptr<RunPresenter> windows = nullptr);
    ~BannerPresenter() override;

    // Asks the server that owns the name now what it offers; `done` gets
    // its capabilities on the main thread, an empty list when there is no
    // server or it did not answer in time.
    void capabilities(std::function<void(std::vector<std::string>)> done);

    // Whether banners can be shown with those capabilities: a server that
    // offers actions.
    static bool authorizes(const std::vector<std::string>& capabilities);
    // Whether the server takes a line of text with a button (inline reply);
    // a banner with a text field needs it.
    static bool takesText(const std::vector<std::string>& capabilities);

    // Asks whether banners can be shown now (capabilities(), then
    // authorizes()).
    void isAuthorized(std::function<void(bool)> done);
    // Asks whether the server takes a line of text, as isAuthorized() does.
    void canTakeText(std::function<void(bool)> done);

    // RunPresenter: asks the server for its capabilities, then posts; `done`
    // runs once on the main thread with the outcome.
    void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                 std::shared_ptr<DialogActionHandler> handler, Done done) override;
    // The same with the capabilities the server has just told, which the
    // notification is made for: the server is not asked again.
    void present(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                 std::shared_ptr<DialogActionHandler> handler, Done done, std::vector<std::string> capabilities);

    // Ends that run with the outcome; nothing when it is not pending.
    void complete(const std::string& runID, const DialogOutcome& outcome);

    // RunPresenter: the run (or every run) ends as cancelled.
    void dismiss(const std::string& runID) override;
    void dismissAll() override;
    void cancelAll() { dismissAll(); }

    bool pending(const std::string& runID) const { return pending_.contains(runID); }
    // Whether the run is pending and the server has taken its notification.
    bool posted(const std::string& runID) const;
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
                    std::optional<std::filesystem::path> attachmentFolder, std::shared_ptr<RunPresenter> windows);

    // Makes the run pending (its image copied, its time-out started).
    std::shared_ptr<Pending> begin(const std::string& runID, RunSource source, Dialog dialog, Branding branding,
                                   std::shared_ptr<DialogActionHandler> handler, Done done);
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
    // Withdraws the run's notification and shows its dialog as a window.
    void showAsWindow(const std::string& runID);
    std::optional<std::string> runOf(std::uint32_t id) const;

    std::shared_ptr<BannerNotificationServer> server_;
    std::shared_ptr<MainLoop> loop_;
    std::optional<std::filesystem::path> attachmentFolder_;
    std::shared_ptr<RunPresenter> windows_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
};

} // namespace tallowick
