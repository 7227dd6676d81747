/*
 * Times single request-and-reply exchanges with the daemon, each from a thread that may act as
 * another user, and repeats them on a background thread to gather figures. exchange makes a
 * blocking connect on the calling thread, bounded by a send timeout, and wraps the socket in a
 * Connection on a private io_context. It sends the payload and runs the context for whatever is
 * left of the limit; the send callback fills in the result and stops the context. exchangeAs and
 * Pinger first switch their thread's effective uid with actAsOnThisThread. Pinger's thread records
 * results under a mutex, and figures reads them under the same mutex.
 */
#include "Support/TimedExchanges.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowick::test {

namespace {

double millisecondsSince(ExchangeClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(ExchangeClock::now() - start).count();
}

// nth_element puts only the middle value in place, without a full sort. With an even count it
// takes the upper of the two middle values: for 4 values it takes index 2. An empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Connects from this thread, waiting in the kernel's line while the
// server's backlog is full (for at most `limit`), so that the kernel records
// this thread's user. The library's client would wait on its pool, whose
// threads act as whichever user started them. None, with why in `result`,
// when it fails.
std::optional<Connection::Socket> connectHere(asio::io_context& context, const std::string& path,
                                              ExchangeClock::duration limit, Exchange& result)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    UniqueFd descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // The limit is split into whole seconds and leftover microseconds for SO_SNDTIMEO, so 2.5 s
    // becomes {2, 500000}. Per the function's comment, this bounds the wait in the backlog.
    const timeval wait{static_cast<time_t>(microseconds / 1000000), static_cast<suseconds_t>(microseconds % 1000000)};
    ::setsockopt(descriptor.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (!descriptor || ::connect(descriptor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // A connect cut short by the timeout reports EAGAIN or EINPROGRESS and counts as timedOut.
        // Any other error counts as failed, including errno from a socket() call that failed.
        result.outcome = error == EAGAIN || error == EINPROGRESS ? Exchange::Outcome::timedOut : Exchange::Outcome::failed;
        result.reply = std::strerror(error);
        return std::nullopt;
    }
    Connection::Socket socket(context);
    asio::error_code error;
    socket.assign(asio::local::stream_protocol(), descriptor.get(), error);
    if (error) {
        result.outcome = Exchange::Outcome::failed;
        result.reply = error.message();
        return std::nullopt;
    }
    // After a successful assign the asio socket owns the descriptor, so UniqueFd gives it up and
    // does not close it a second time.
    descriptor.release();
    return socket;
}

} // namespace

bool actAsOnThisThread(unsigned uid)
{
    // Through root: a thread acting as one user may take another's uid
    // only by being root again first.
    if (::syscall(SYS_setresuid, -1, 0, -1) != 0)
        return false;
    // For uid 0 the first call has already restored root, so nothing more is asked.
    return uid == 0 || ::syscall(SYS_setresuid, -1, uid, -1) == 0;
}

Exchange exchange(const std::string& socket, const std::string& payload, ExchangeClock::duration limit)
{
    asio::io_context context;
    Exchange result;
    const auto start = ExchangeClock::now();
    std::optional<Connection::Socket> connected = connectHere(context, socket, limit, result);
    if (!connected) {
        // A timed-out connect is counted as the whole limit, which gives figures a fixed ceiling.
        // A failed connect is counted at the time it actually took.
        result.milliseconds = result.outcome == Exchange::Outcome::timedOut
                                  ? std::chrono::duration<double, std::milli>(limit).count()
                                  : millisecondsSince(start);
        return result;
    }
    auto connection = Connection::connected(std::move(*connected));
    connection->start({});
    // The callback captures `over` and `result` by reference. They stay valid because poll() below
    // runs every remaining handler before this function returns.
    bool over = false;
    connection->send(payload, [&](SendResult sent) {
        // Closing it after the time fails it: that is no answer.
        if (over)
            return;
        result.outcome = sent.reply ? Exchange::Outcome::answered : Exchange::Outcome::failed;
        result.reply = sent.reply.value_or(sent.error);
        result.milliseconds = millisecondsSince(start);
        // Stopping the context makes run_for return at once instead of waiting out the rest of the
        // limit.
        context.stop();
    });
    // Only the part of the limit left after connecting is given here, so the connect and the
    // exchange together share one limit.
    context.run_for(limit - (ExchangeClock::now() - start));
    over = true;
    // If the callback never ran, the outcome keeps its default of timedOut and the time is set to
    // the full limit.
    if (result.outcome == Exchange::Outcome::timedOut)
        result.milliseconds = std::chrono::duration<double, std::milli>(limit).count();
    connection->close();
    // A context that was stopped or ran out must be restarted before it runs again. poll then runs
    // the handlers that close produced, so none of them outlives this frame.
    context.restart();
    context.poll();
    return result;
}

std::optional<DaemonResponse> decodedReply(const Exchange& exchanged)
{
    if (exchanged.outcome != Exchange::Outcome::answered)
        return std::nullopt;
    try {
        // Any decode exception gives none, so a malformed reply reads the same as no reply at all.
        return XPCCodec::decode<DaemonResponse>(exchanged.reply);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Exchange exchangeAs(unsigned uid, const std::string& socket, const std::string& payload, ExchangeClock::duration limit)
{
    Exchange result;
    // The failure is preset so that a thread that cannot switch its uid still leaves a reason.
    // join() before returning keeps the by-reference capture valid.
    result.outcome = Exchange::Outcome::failed;
    result.reply = "could not act as uid " + std::to_string(uid);
    std::thread([&] {
        if (actAsOnThisThread(uid))
            result = exchange(socket, payload, limit);
    }).join();
    return result;
}

Pinger::Pinger(std::string socket, unsigned uid, ExchangeClock::duration pause, ExchangeClock::duration limit,
               std::string payload, std::string expected)
    : uid_(uid),
      expected_(std::move(expected)),
      limitMilliseconds_(std::chrono::duration<double, std::milli>(limit).count())
{
    // thread_ is assigned in the constructor body, so every member the thread touches is already
    // constructed when it starts.
    thread_ = std::thread([this, socket = std::move(socket), payload = std::move(payload), pause, limit] {
        // A thread that cannot become the uid records one refusal and one note, and makes no
        // exchanges.
        if (!actAsOnThisThread(uid_)) {
            const std::lock_guard lock(mutex_);
            ++refused_;
            notes_.push_back("could not act as uid " + std::to_string(uid_));
            return;
        }
        const auto start = ExchangeClock::now();
        while (running_) {
            // `at` is the number of seconds since the loop began; it is used only in notes.
            const double at = millisecondsSince(start) / 1000;
            record(at, exchange(socket, payload, limit));
            // running_ is checked only after an exchange and its pause. So stop can take up to the
            // limit plus one pause: 2 s + 50 ms with a 50 ms pause and the default limit.
            std::this_thread::sleep_for(pause);
        }
    });
}

void Pinger::stop()
{
    // The thread is no longer joinable after join, so the destructor's second call to stop does
    // nothing.
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void Pinger::record(double at, const Exchange& exchange)
{
    const std::lock_guard lock(mutex_);
    // Only a reply that names expected_ counts as answered. An answered reply of another kind,
    // such as an error, counts as refused, and so does a failure.
    const bool answered = exchange.says(expected_);
    if (answered)
        times_.push_back(exchange.milliseconds);
    else if (exchange.outcome == Exchange::Outcome::timedOut)
        ++unanswered_;
    else
        ++refused_;
    // Every miss and every exchange of 250 ms or more gets a note, up to the first 20 notes. Each
    // note keeps at most 160 characters of the reply.
    if ((!answered || exchange.milliseconds >= 250) && notes_.size() < 20)
        notes_.push_back("uid " + std::to_string(uid_) + " at " + std::to_string(at) + " s: " +
                         std::to_string(exchange.milliseconds) + " ms, " + exchange.reply.substr(0, 160));
}

Pinger::Figures Pinger::figures() const
{
    const std::lock_guard lock(mutex_);
    Figures figures;
    figures.answered = static_cast<int>(times_.size());
    figures.unanswered = unanswered_;
    figures.refused = refused_;
    figures.medianMilliseconds = median(times_);
    figures.slowestMilliseconds = times_.empty() ? 0 : *std::max_element(times_.begin(), times_.end());
    // Unanswered exchanges leave no time in times_, so the slowest value is raised to the limit.
    // For example, replies under 40 ms plus one timeout with a 2 s limit give 2000.
    if (unanswered_ > 0)
        figures.slowestMilliseconds = std::max(figures.slowestMilliseconds, limitMilliseconds_);
    // Every unanswered exchange is counted here too, because the slowest figure already counts
    // each one at the limit.
    figures.over250Milliseconds =
        static_cast<int>(std::count_if(times_.begin(), times_.end(), [](double ms) { return ms >= 250; })) +
        unanswered_;
    figures.notes = notes_;
    return figures;
}

} // namespace tallowick::test
