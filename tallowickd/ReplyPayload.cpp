#include "tallowickd/ReplyPayload.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

namespace tallowick {

namespace {

std::string encodeReply(const DaemonResponse& response)
{
    std::string payload = XPCCodec::encode(response);
    return payload.empty() ? XPCCodec::encodeRepairingText(response) : payload;
}

} // namespace

std::string replyPayload(const DaemonResponse& response, std::size_t limit)
{
    std::string payload = encodeReply(response);
    if (payload.size() <= limit)
        return payload;
    constexpr std::size_t mebibyte = 1024 * 1024;
    return encodeReply(DaemonResponse(DaemonResponse::Error{
        1, "Reply too large: " + std::to_string((payload.size() + mebibyte - 1) / mebibyte) + " MiB (at most " +
               std::to_string(maxFrameLength / mebibyte) + " MiB)"}));
}

std::size_t resultReplyBound(const RunResult& result)
{
    // "\u0001" is the longest way to write one byte of text.
    constexpr std::size_t escaped = 6;
    // Names, punctuation, numbers and dates of the fixed members.
    constexpr std::size_t fixedBytes = 1024;
    constexpr std::size_t perField = 8;
    auto text = [](const std::optional<std::string>& value) { return value ? value->size() : 0; };
    std::size_t bytes = result.runID.size() + result.dialogID.size() + text(result.workflowID) + text(result.user) +
                        text(result.button) + text(result.message);
    for (const auto& [field, value] : result.fields)
        bytes += field.size() + value.size();
    return escaped * bytes + perField * result.fields.size() + fixedBytes;
}

} // namespace tallowick
