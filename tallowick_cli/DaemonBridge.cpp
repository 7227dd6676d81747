#include "tallowick_cli/DaemonBridge.hpp"

#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace tallowick::cli {

namespace {

// The tool's own exit statuses, besides 0.
constexpr std::array<std::int32_t, 11> failureStatuses = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50};
constexpr int daemonUnreachable = 50;

// One exchange of an encoded request on a connection of its own, closed
// when the client goes.
DaemonClientResult tryExchangePayload(std::string payload) {
    return blocking<DaemonClientResult>(
        [&payload](asio::any_io_executor executor) -> asio::awaitable<DaemonClientResult> {
            DaemonClient client(executor);
            auto sent = client.trySendPayload(std::move(payload));
            DaemonClientResult result = co_await std::move(sent);
            co_return result;
        });
}

} // namespace

DaemonClientResult tryExchange(const DaemonRequest& request) {
    // A request that cannot be encoded still goes out, as zero bytes: the
    // daemon answers it as a bad request.
    return tryExchangePayload(XPCCodec::encode(request));
}

DaemonResponse exchange(const DaemonRequest& request) {
    DaemonClientResult result = tryExchange(request);
    if (auto* failure = std::get_if<DaemonClientError>(&result))
        throw std::move(*failure);
    return std::get<DaemonResponse>(std::move(result));
}

DaemonResponse sendPayload(std::string payload) {
    DaemonClientResult result = tryExchangePayload(std::move(payload));
    if (const auto* failure = std::get_if<DaemonClientError>(&result))
        throw fail(failure->what(), daemonUnreachable);
    return std::get<DaemonResponse>(std::move(result));
}

DaemonResponse send(const DaemonRequest& request) {
    return sendPayload(XPCCodec::encode(request));
}

int exitStatusForErrorCode(std::int32_t code) {
    return std::find(failureStatuses.begin(), failureStatuses.end(), code) != failureStatuses.end() ? code : 1;
}

void failWithErrorReply(const DaemonResponse::Error& error) {
    throw fail(error.message, exitStatusForErrorCode(error.code));
}

void sendExpectingSuccess(const DaemonRequest& request) {
    const DaemonResponse response = send(request);
    if (const auto* error = response.as<DaemonResponse::Error>()) {
        failWithErrorReply(*error);
    }
}

} // namespace tallowick::cli
