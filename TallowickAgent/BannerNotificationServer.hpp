#pragma once

// What the banner presenter needs of the desktop's notification server, so
// that its rules are independent of the bus: the server's capabilities, one
// notification posted with its actions and hints, a close, and the server's
// reports (an action invoked, a reply typed, a notification closed, the
// server gone). BannerDBusNotifications speaks it over
// org.freedesktop.Notifications.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tallowick {

struct BannerNotification {
    std::string appName;
    std::string summary;
    std::string body;
    // Pairs of action key and label, in order; the key "default" is a click
    // on the notification itself.
    std::vector<std::pair<std::string, std::string>> actions;
    std::uint8_t urgency = 1;               // 0 low, 1 normal, 2 critical
    std::optional<std::string> soundName;  // a sound of the theme
    bool suppressSound = false;
    std::optional<std::string> imagePath;
    std::optional<std::string> desktopEntry;
    bool resident = true;                            // stays after an action
    std::optional<std::string> replyPlaceholder;     // with an "inline-reply" action
    std::optional<std::string> replySubmitLabel;
    std::int32_t expireTimeout = 0;  // milliseconds; 0 never, -1 the server's choice

    bool operator==(const BannerNotification&) const = default;
};

class BannerNotificationServer {
public:
    struct Events {
        std::function<void(std::uint32_t id, std::string actionKey)> actionInvoked;
        std::function<void(std::uint32_t id, std::string text)> replied;
        // Reasons: 1 expired, 2 dismissed by the user, 3 closed by a call,
        // 4 undefined.
        std::function<void(std::uint32_t id, std::uint32_t reason)> closed;
        // The server (its unique bus name) left the bus; its notifications
        // are gone with it.
        std::function<void(std::string server)> vanished;
    };

    // A posted notification: the server's id for it, and the server.
    struct Posted {
        std::uint32_t id = 0;
        std::string server;  // its unique bus name
    };
    // The notification posted, or why it was refused.
    using NotifyResult = std::variant<Posted, std::string>;

    virtual ~BannerNotificationServer() = default;

    // Where the reports go; set once, before the first notification.
    virtual void setEvents(Events events) = 0;

    // Asks the server that owns the name now for its capabilities, without
    // waiting: `done` gets them on the main thread, or none when no server
    // owns the name (nothing is started to answer) or it did not answer in
    // time.
    virtual void capabilities(std::function<void(std::optional<std::vector<std::string>>)> done) = 0;

    // Posts a notification; `done` runs later on the main thread.
    virtual void notify(const BannerNotification& notification, std::function<void(NotifyResult)> done) = 0;

    // Withdraws a notification; errors are of no interest.
    virtual void close(std::uint32_t id) = 0;
};

} // namespace tallowick
