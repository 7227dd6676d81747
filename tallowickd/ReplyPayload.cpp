#include "tallowickd/ReplyPayload.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

#include <algorithm>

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

std::size_t jsonTextBytes(std::string_view text)
{
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
            byte == '\t') {
            bytes += 2;
            ++i;
        } else if (byte < 0x20) {
            bytes += 6;
            ++i;
        } else if (byte < 0x80) {
            bytes += 1;
            ++i;
        } else {
            // A whole sequence as it is, or each byte of a broken one as
            // the replacement character.
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
            bool whole = length > 0 && i + length <= text.size();
            for (std::size_t k = 1; whole && k < length; ++k)
                whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (whole) {
                bytes += length;
                i += length;
            } else {
                bytes += 3;
                ++i;
            }
        }
    }
    return bytes;
}

std::size_t resultReplyBound(const RunResult& result)
{
    // Names, punctuation, numbers and dates of the fixed members.
    constexpr std::size_t fixedBytes = 1024;
    // Quotes, a colon and a comma.
    constexpr std::size_t perText = 4;
    auto text = [](const std::optional<std::string>& value) {
        return value ? jsonTextBytes(*value) + perText : 0;
    };
    std::size_t bytes = jsonTextBytes(result.runID) + jsonTextBytes(result.dialogID) + 2 * perText +
                        text(result.workflowID) + text(result.user) + text(result.button) + text(result.message);
    for (const auto& [field, value] : result.fields)
        bytes += jsonTextBytes(field) + jsonTextBytes(value) + 2 * perText;
    return bytes + fixedBytes;
}

namespace {

// Beside the fields: the outcome, the pressed button, minutes, dates, the
// agent's user name and a message of the agent's, with their names.
constexpr std::size_t answerFixedBytes = 16 * 1024;
// What one field's entry takes once read (its key and value as values,
// then in the result's map), beside the texts themselves.
constexpr std::size_t perFieldRead = 1024;
// The shortest entry of a map in a payload: `"":"",`.
constexpr std::size_t shortestEntry = 6;

} // namespace

AnswerRoom answerRoom(const QueuedRun& run)
{
    // "\u0001" is the longest way to write one byte of text.
    constexpr std::size_t escaped = 6;
    const Dialog& dialog = run.dialog;
    std::size_t values = run.id.size() + dialog.id.size() + (run.workflowID ? run.workflowID->size() : 0);
    for (const Field& field : dialog.fields) {
        std::size_t most = 0;
        switch (field.type) {
        case FieldType::checkbox:
        case FieldType::toggle: most = 5; break;
        case FieldType::dropdown:
        case FieldType::radio:
            for (const FieldOption& option : field.options)
                most = std::max(most, option.value.size());
            break;
        case FieldType::date: most = AnswerRoom::longestShortValue; break;
        case FieldType::number:
        case FieldType::text:
        case FieldType::secure: most = AnswerRoom::longestLineValue; break;
        case FieldType::textarea: most = AnswerRoom::longestTextAreaValue; break;
        }
        if (field.defaultValue)
            most = std::max(most, field.defaultValue->size());
        values += field.id.size() + most;
    }
    std::size_t longestButton = 0;
    for (const DialogButton& button : dialog.effectiveButtonsView())
        longestButton = std::max(longestButton, button.id.size());
    values += longestButton;
    return AnswerRoom{std::min(maxFramePayload, escaped * values + answerFixedBytes + 16 * dialog.fields.size()),
                      values + answerFixedBytes, dialog.fields.size()};
}

std::size_t AnswerRoom::readingBytes(std::size_t payloadBytes) const
{
    // Read into values from a text that is given up once they are: the
    // parser's texts (grown by doubling, so up to twice their size, and
    // three times while one grows), the values made of them, then the
    // result, each text at most once more. That is at most four times the
    // texts the dialog allows, and sixteen times those the payload holds;
    // beside them, each entry the payload can hold for a field.
    const std::size_t entries = std::min(fields, payloadBytes / shortestEntry);
    const std::size_t texts = std::min(4 * valueBytes, 16 * payloadBytes);
    return texts + perFieldRead * entries + answerFixedBytes;
}

} // namespace tallowick
