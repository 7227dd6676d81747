#include "TallowickKit/Platform/BlockingWork.hpp"

#include <unistd.h>

namespace tallowick {

asio::thread_pool& blockingPool() {
    static asio::thread_pool pool(blockingPoolThreads);
    static const pid_t owner = ::getpid();
    if (::getpid() == owner)
        return pool;
    // A process forked from one whose pool had started has none of its
    // threads (a test's case run in namespaces of its own): it gets a pool
    // of its own. The inherited one is never used or joined there.
    static pid_t forkedOwner = 0;
    static asio::thread_pool* forked = nullptr;
    if (forkedOwner != ::getpid()) {
        forked = new asio::thread_pool(blockingPoolThreads);
        forkedOwner = ::getpid();
    }
    return *forked;
}

std::size_t blockingWorkUnderWay() {
    return detail::blockingWorkCount().load(std::memory_order_acquire);
}

std::atomic<std::size_t>& detail::blockingWorkCount() {
    static std::atomic<std::size_t> count{0};
    return count;
}

} // namespace tallowick
