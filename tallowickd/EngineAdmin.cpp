// Administrative reset and force-complete requests.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<DaemonResponse> Engine::reset(std::string, Caller)
{
    co_return DaemonResponse(DaemonResponse::Error{1, "Not supported by this daemon yet: reset"});
}

asio::awaitable<DaemonResponse> Engine::complete(std::string, Caller)
{
    co_return DaemonResponse(DaemonResponse::Error{1, "Not supported by this daemon yet: complete"});
}

} // namespace tallowick
