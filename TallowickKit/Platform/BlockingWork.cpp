#include "TallowickKit/Platform/BlockingWork.hpp"

namespace tallowick {

asio::thread_pool& blockingPool() {
    static asio::thread_pool pool(4);
    return pool;
}

std::size_t blockingWorkUnderWay() {
    return detail::blockingWorkCount().load(std::memory_order_acquire);
}

std::atomic<std::size_t>& detail::blockingWorkCount() {
    static std::atomic<std::size_t> count{0};
    return count;
}

} // namespace tallowick
