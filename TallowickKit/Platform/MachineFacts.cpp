/*
 * Reads facts about the machine, each by a separate free function: text files below roots the
 * caller passes (an etc, proc or sys folder, so tests can point them at a fixture tree), plus
 * gethostname and statvfs. No function keeps state or depends on another's call. Each turns a
 * missing or malformed source into none, an empty text or "0.0.0" rather than an error. Reading
 * files, parsing key=value text, splitting lines and trimming come from the FileText helpers.
 */
#include "TallowickKit/Platform/MachineFacts.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <vector>

namespace tallowick {

namespace {

// Splits a dotted version into its decimal numbers: "12.11" gives {12, 11}. An empty text, an
// empty part ("12." or "1..2") or any other character ("bookworm/sid") gives none, so a result
// always holds at least one number.
std::optional<std::vector<uint64_t>> versionNumbers(std::string_view dotted) {
    std::vector<uint64_t> numbers;
    if (dotted.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = dotted.find('.', start);
        std::string_view part = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        numbers.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

} // namespace

std::string readOsVersion(const std::string& etcRoot) {
    std::optional<std::vector<uint64_t>> fromOsRelease;
    if (auto text = readSmallFile(etcRoot + "/os-release")) {
        auto values = parseKeyValueText(*text);
        if (auto it = values.find("VERSION_ID"); it != values.end()) fromOsRelease = versionNumbers(it->second);
    }
    std::optional<std::vector<uint64_t>> fromDebian;
    if (auto text = readSmallFile(etcRoot + "/debian_version")) fromDebian = versionNumbers(trimmedLine(*text));

    // debian_version names the point release ("12.11") where os-release stops
    // at the major number; it only counts when both agree on that major.
    std::optional<std::vector<uint64_t>> chosen = fromOsRelease;
    // Worked cases: os-release "12" with debian_version "12.11" gives 12.11.0; os-release "13"
    // with "12.11" keeps 13.0.0 because the majors differ; without os-release, debian_version
    // alone is used. Indexing [0] holds because versionNumbers never yields an empty vector.
    if (fromDebian && (!fromOsRelease || ((*fromDebian)[0] == (*fromOsRelease)[0] &&
                                          fromDebian->size() > fromOsRelease->size())))
        chosen = fromDebian;
    if (!chosen) return "0.0.0";
    // Pads with zeros or cuts to three numbers: {12} becomes 12.0.0 and {1, 2, 3, 4} becomes
    // 1.2.3.
    chosen->resize(3, 0);
    return std::to_string((*chosen)[0]) + "." + std::to_string((*chosen)[1]) + "." + std::to_string((*chosen)[2]);
}

std::optional<std::string> readPrettyHostname(const std::string& etcRoot) {
    auto text = readSmallFile(etcRoot + "/machine-info");
    if (!text) return std::nullopt;
    auto values = parseKeyValueText(*text);
    auto it = values.find("PRETTY_HOSTNAME");
    if (it == values.end() || it->second.empty() || !isValidUtf8(it->second)) return std::nullopt;
    return it->second;
}

std::optional<std::string> kernelHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer leaves its last byte a terminator even when the
    // name fills all the space given.
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    std::string text = textFromBytes(std::string_view(name, sizeof name - 1));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string readBootId(const std::string& procRoot) {
    auto text = readSmallFile(procRoot + "/sys/kernel/random/boot_id");
    if (!text) return "";
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return textFromBytes(*text);
}

std::optional<int64_t> readBootTime(const std::string& procRoot) {
    auto text = readSmallFile(procRoot + "/stat");
    if (!text) return std::nullopt;
    for (std::string_view line : splitLines(*text)) {
        auto words = splitBlanks(line);
        // Only a line of exactly two words that begins with "btime" counts; a malformed number
        // there ends the search with none rather than trying later lines.
        if (words.size() != 2 || words[0] != "btime") continue;
        int64_t seconds = 0;
        auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), seconds);
        if (ec != std::errc{} || end != words[1].data() + words[1].size()) return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::string readProductSerial(const std::string& sysRoot) {
    auto text = readSmallFile(sysRoot + "/class/dmi/id/product_serial");
    if (!text) return "";
    return textFromBytes(trimmedLine(*text));
}

std::optional<double> availableBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Computed in double so that the block count times the fragment size cannot overflow an
    // integer; f_bavail leaves out blocks reserved for root.
    return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
}

} // namespace tallowick
