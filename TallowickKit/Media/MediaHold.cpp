#include "TallowickKit/Media/MediaHold.hpp"

#include "TallowickKit/Media/MediaManager.hpp"

#include <utility>

namespace tallowick {

MediaHold::MediaHold(MediaHold&& other) noexcept
    : cache_(std::move(other.cache_)), id_(std::exchange(other.id_, 0))
{
}

MediaHold& MediaHold::operator=(MediaHold&& other) noexcept
{
    if (this != &other) {
        reset();
        cache_ = std::move(other.cache_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

MediaHold::~MediaHold()
{
    reset();
}

void MediaHold::reset()
{
    const std::uint64_t id = std::exchange(id_, 0);
    const std::shared_ptr<MediaManager> cache = cache_.lock();
    cache_.reset();
    if (id != 0 && cache)
        cache->giveBack(id);
}

}  // namespace tallowick
