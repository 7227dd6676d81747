#pragma once

// Whose dialog the media cache prepares, and what it keeps for it.
//
// The administrator's dialogs (the configuration's, root's one-off dialogs,
// every workflow run) may make the cache download, replace and delete as it
// sees fit. An unprivileged user's one-off dialog may not: what it makes the
// cache write is charged to that user and bounded, it never deletes or
// replaces a file that is there already, and what it wrote is gone again once
// the presentation that needed it is over:
//
//   HeldDialog ready = co_await cache->localize(dialog, branding, maxBytes, MediaOwner::user(1000));
//   ... present ready.dialog ...
//   ready.hold.reset();   // or let it go out of scope
//
// While a hold lives, the files its localization used stay (purge passes them
// by) and those the user's dialog wrote count toward that user's bounds.

#include "TallowickKit/Model/Dialog.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tallowick {

class MediaManager;

struct MediaOwner {
    // None: the administrator.
    std::optional<std::uint32_t> uid;

    static MediaOwner administrator() { return MediaOwner{}; }
    static MediaOwner user(std::uint32_t uid) { return MediaOwner{uid}; }
    bool isAdministrator() const { return !uid; }
    bool operator==(const MediaOwner&) const = default;
};

// What one user's dialogs hold in the cache now: the files they wrote that
// are still there, and the downloads under way, each counted at the most it
// may still write.
struct MediaUsage {
    std::size_t files = 0;
    std::int64_t bytes = 0;
    bool operator==(const MediaUsage&) const = default;
};

// What one user's dialogs may hold in the cache at once. In the daemon a
// user's files live only while a presentation shows them, and at most two
// presentations of users' dialogs run at a time (a window and a banner), so
// users' files take at most twice these on disk.
struct MediaUserLimits {
    // More than a dialog with a gallery of a dozen images, each in a light
    // and a dark form, names.
    std::size_t files = 64;
    // Sixteen times what one request can carry inline (16 MiB): the inline
    // files of both presentations and a video of some minutes from an
    // allowed host fit. What the administrator's dialogs have cached costs a
    // user's dialog nothing, so larger media belong in the configuration.
    std::int64_t bytes = 256 * 1024 * 1024;
};

// The files one localization used, kept until the hold is destroyed or
// reset; then the cache deletes those a user's dialog wrote that no other
// hold uses and the administrator's dialogs have not come to use. Move-only;
// an empty hold keeps nothing. It may outlive the cache.
class MediaHold {
public:
    MediaHold() = default;
    MediaHold(MediaHold&& other) noexcept;
    MediaHold& operator=(MediaHold&& other) noexcept;
    MediaHold(const MediaHold&) = delete;
    MediaHold& operator=(const MediaHold&) = delete;
    ~MediaHold();

    // Gives the files back now (on the cache's strand, after what is queued
    // there already).
    void reset();
    bool empty() const { return id_ == 0; }

private:
    friend class MediaManager;
    MediaHold(std::weak_ptr<MediaManager> cache, std::uint64_t id) : cache_(std::move(cache)), id_(id) {}

    std::weak_ptr<MediaManager> cache_;
    std::uint64_t id_ = 0;
};

struct HeldDialog {
    Dialog dialog;
    MediaHold hold;
};

}  // namespace tallowick
