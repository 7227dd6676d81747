/*
 * Provides the low-level text helpers used by the platform readers. Files are read with raw POSIX
 * calls through a scoped descriptor. UTF-8 checking and repair use ICU's `U8_NEXT` macro. Lines,
 * words and key=value pairs are split as `string_view`s into the caller's text, so that text must
 * outlive the returned views.
 */
#include "TallowickKit/Platform/FileText.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tallowick {

namespace {

// Closes its descriptor when it leaves scope if the descriptor is non-negative. It cannot be
// copied or moved, so the descriptor has exactly one owner.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Single quotes are stripped with no escapes. In double quotes each backslash is dropped and the
// next byte kept, so `"a\"b"` gives a"b, and a final lone backslash stays. A value with unmatched
// quotes is returned as it is.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        std::string_view inner = value.substr(1, value.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
            out.push_back(inner[i]);
        }
        return out;
    }
    return std::string(value);
}

} // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    // `O_NONBLOCK` keeps the open from waiting on a FIFO with no writer. `O_NOCTTY` keeps a
    // terminal from becoming the controlling one.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    // The check uses `fstat` on the descriptor already open, so it tests the very file that will
    // be read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[8192];
    // A file of exactly `maxBytes` passes. With `maxBytes` 10, an 11-byte file leaves `text` at 11
    // and ends the loop with none.
    while (text.size() <= maxBytes) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;  // larger than the limit: treated as unreadable
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, Closer> dir(::opendir(path.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // `readdir` order is unspecified, so sorting gives callers a stable file-name order.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Copies the well-formed UTF-8 sequences of the bytes and hands each
// ill-formed one (its maximal subpart) to `invalid`, which writes what
// stands for it.
template <class Invalid>
std::string rewritingInvalidUtf8(const unsigned char* s, int32_t length, Invalid invalid) {
    std::string out;
    // Only a hint: the output can grow, since each bad byte may become three bytes of U+FFFD or
    // four of "\xHH".
    out.reserve(static_cast<std::size_t>(length));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // Advances `i` past one well-formed sequence, or past the maximal ill-formed subpart, and
        // makes `c` negative in the second case.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            invalid(out, std::span<const unsigned char>(s + start, static_cast<std::size_t>(i - start)));
        } else {
            out.append(reinterpret_cast<const char*>(s + start), static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

} // namespace

std::string textFromBytes(std::span<const unsigned char> bytes) {
    auto zero = std::find(bytes.begin(), bytes.end(), static_cast<unsigned char>(0));
    // Bytes from the first zero onward are dropped before decoding.
    const auto length = static_cast<int32_t>(zero - bytes.begin());
    return rewritingInvalidUtf8(bytes.data(), length,
                                [](std::string& out, std::span<const unsigned char>) { out += "\xEF\xBF\xBD"; });
}

std::string escapingInvalidUtf8(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    return rewritingInvalidUtf8(reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)),
                                [](std::string& out, std::span<const unsigned char> bad) {
                                    for (unsigned char byte : bad) {
                                        out += "\\x";
                                        // A lone byte 0xC3 becomes the four characters \xC3,
                                        // written as high nibble then low nibble.
                                        out += hex[byte >> 4];
                                        out += hex[byte & 0xF];
                                    }
                                });
}

std::string textFromBytes(std::string_view bytes) {
    return textFromBytes(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    // ICU indexes with `int32_t`, so longer text is reported invalid rather than checked.
    if (length > INT32_MAX) return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, static_cast<int32_t>(length), c);
        if (c < 0) return false;
    }
    return true;
}

std::string_view trimmedLine(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// "a\n\nb" gives "a", "", "b". A trailing newline adds no empty last line, empty text gives no
// lines, and carriage returns stay in each line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> splitBlanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        // Runs of blanks, including leading and trailing ones, produce no empty words.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::map<std::string, std::string> parseKeyValueText(std::string_view text) {
    std::map<std::string, std::string> values;
    for (std::string_view line : splitLines(text)) {
        line = trimmedLine(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t equals = line.find('=');
        // A line without "=" or starting with "=" is skipped. `A = "b c"` gives key "A" and value
        // "b c", both trimmed before unquoting.
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string_view key = trimmedLine(line.substr(0, equals));
        if (key.empty()) continue;
        values[std::string(key)] = unquote(trimmedLine(line.substr(equals + 1)));
    }
    return values;
}

} // namespace tallowick
