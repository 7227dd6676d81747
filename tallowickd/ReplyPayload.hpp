#pragma once

// How the daemon writes a reply, wherever it is made (on the loop, or on
// the blocking pool for large ones), and what a reply may take before it is
// made.

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Workflow/QueuedRun.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <cstddef>
#include <string>

namespace tallowick {

// The payload of a reply: its encoding, text that is not UTF-8 (from a
// file or a name the daemon quotes) repaired rather than leave it empty;
// or, when that is larger than `limit` (a frame would not carry it and the
// caller would get nothing), an error naming the frame's size limit.
std::string replyPayload(const DaemonResponse& response, std::size_t limit = maxFramePayload);

// The bytes `text` takes in a payload, quotes left out: JSON's escapes
// for quotes, backslashes and control characters, other characters as
// they are (bytes that are not UTF-8 as the three of U+FFFD).
std::size_t jsonTextBytes(std::string_view text);

// At most how many bytes the reply carrying `result` takes: its texts as
// they are written, and each member its name and punctuation. A result
// reply may be as large as the end that connected reads
// (maxReplyFramePayload): the answer was read from a frame of the agent's.
std::size_t resultReplyBound(const RunResult& result);

// The most a person's answer to a dialog may take, known when it is
// presented: the agent's reply (within what a frame carries), and what
// reading it into values takes beside. Each field's value is bounded by
// its kind: a choice by its longest option, a checkbox or toggle by
// "false", a date by longestShortValue, a text, secure or number field (a
// line a person types) by longestLineValue, a text area by
// longestTextAreaValue; any text may be escaped to six times its size in
// the frame. The agent echoes the run's identifiers beside them.
struct AnswerRoom {
    static constexpr std::size_t longestShortValue = 1024;
    static constexpr std::size_t longestLineValue = 1024 * 1024;
    static constexpr std::size_t longestTextAreaValue = 10 * 1024 * 1024;

    std::size_t frameBytes = 0;  // the most an answer's payload may be
    std::size_t valueBytes = 0;  // its texts, as read
    std::size_t fields = 0;

    // What reading a payload of `payloadBytes` into values may take: its
    // texts (by what it holds, and no more than the dialog allows), and
    // each entry it can hold (no more than the dialog's fields).
    std::size_t readingBytes(std::size_t payloadBytes) const;
};
AnswerRoom answerRoom(const QueuedRun& run);

} // namespace tallowick
