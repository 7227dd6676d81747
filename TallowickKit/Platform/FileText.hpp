#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

// Small text files of /proc, /sys and /etc. Only regular files are read (a
// FIFO or device planted at a probed path must not block or flood the
// reader), and at most maxBytes of them; anything unreadable gives none.
inline constexpr std::size_t smallFileLimit = 1024 * 1024;
std::optional<std::string> readSmallFile(const std::string& path,
                                         std::size_t maxBytes = smallFileLimit);

// The bytes before the first zero byte (all of them without one), decoded as
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string textFromBytes(std::span<const unsigned char> bytes);
std::string textFromBytes(std::string_view bytes);

// The text with every byte that is not part of well-formed UTF-8 written as
// \xHH (a parser's message that quotes bad input, say), so it can travel
// where only UTF-8 may.
std::string escapingInvalidUtf8(std::string_view text);

// The entry names of a directory without "." and "..", sorted bytewise; none
// when it cannot be listed.
std::optional<std::vector<std::string>> listDirectory(const std::string& path);

bool isValidUtf8(std::string_view text);

// Without blanks, tabs, carriage returns and line feeds at either end.
std::string_view trimmedLine(std::string_view text);

std::vector<std::string_view> splitLines(std::string_view text);
std::vector<std::string_view> splitBlanks(std::string_view text);

// KEY=VALUE lines as in os-release, machine-info, uevent and logind state
// files: "#" comments and malformed lines are skipped, values may be wrapped
// in single or double quotes (double quotes honour backslash escapes). A later
// key overwrites an earlier one.
std::map<std::string, std::string> parseKeyValueText(std::string_view text);

} // namespace tallowick
