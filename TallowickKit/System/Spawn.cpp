/*
 * Starts a coroutine that nobody awaits on the given executor and logs, at error level, any
 * exception that ends it; a coroutine that finishes normally logs nothing.
 */
#include "TallowickKit/System/Spawn.hpp"

#include <asio/co_spawn.hpp>

#include <exception>

namespace tallowick {

void spawnLogged(asio::any_io_executor executor, std::string what, asio::awaitable<void> work, LogCategory category,
                 Log* log)
{
    asio::co_spawn(std::move(executor), std::move(work),
                   [what = std::move(what), category, log](std::exception_ptr failure) {
                       if (!failure)
                           return;
                       // Without a log the shared one is used. A given log must outlive the
                       // coroutine, because only its pointer is kept.
                       Log& to = log ? *log : Log::shared();
                       try {
                           // Rethrowing is the only way to read the message; an exception not
                           // derived from std::exception is logged without a reason.
                           std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                           to.log(LogLevel::error, category, what + " failed: " + error.what());
                       } catch (...) {
                           to.log(LogLevel::error, category, what + " failed");
                       }
                   });
}

} // namespace tallowick
