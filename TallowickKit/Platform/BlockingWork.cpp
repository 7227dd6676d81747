#include "TallowickKit/Platform/BlockingWork.hpp"

namespace tallowick {

asio::thread_pool& blockingPool() {
    static asio::thread_pool pool(4);
    return pool;
}

} // namespace tallowick
