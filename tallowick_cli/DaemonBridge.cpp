#include "tallowick_cli/DaemonBridge.hpp"

#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <algorithm>
#include <array>

namespace tallowick::cli {

namespace {

// The tool's own exit statuses, besides 0.
constexpr std::array<std::int32_t, 11> failureStatuses = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50};
constexpr int daemonUnreachable = 50;

DaemonResponse exchangePayload(std::string payload) {
    return blocking<DaemonResponse>([&payload](asio::any_io_executor executor) -> asio::awaitable<DaemonResponse> {
        // One connection per exchange, closed when the client goes.
        DaemonClient client(executor);
        auto sent = client.sendPayload(std::move(payload));
        DaemonResponse response = co_await std::move(sent);
        co_return response;
    });
}

} // namespace

DaemonResponse exchange(const DaemonRequest& request) {
    // A request that cannot be encoded still goes out, as zero bytes: the
    // daemon answers it as a bad request.
    return exchangePayload(XPCCodec::encode(request));
}

DaemonResponse sendPayload(std::string payload) {
    try {
        return exchangePayload(std::move(payload));
    } catch (const DaemonClientError& error) {
        throw fail(error.what(), daemonUnreachable);
    }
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
