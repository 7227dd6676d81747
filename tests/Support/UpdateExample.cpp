/*
 * Reads the example update workflow from the source tree and rewrites it, text by text, through
 * replaceEvery, so a test machine can run it. replaceEvery fails loudly with std::runtime_error as
 * soon as one expected text is missing from the example.
 */
#include "Support/UpdateExample.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tallowick::test {

void replaceEvery(std::string& text, const std::string& from, const std::string& to)
{
    std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("not in the example: " + from);
    // The search resumes past the inserted text, so a `to` containing `from` is not replaced
    // again: "a" → "aa" in "a" gives "aa", then stops.
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string updateExampleFor(const std::filesystem::path& scripts, const std::filesystem::path& rebootRequired,
                             Date today)
{
    std::ifstream in(std::filesystem::path(TALLOWICK_SOURCE_DIR) / "examples" / "software-update.json",
                     std::ios::binary);
    // If the file cannot be opened the document is empty, and the first replaceEvery below throws.
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    replaceEvery(document, "/usr/local/libexec/example-it/", scripts.string() + "/");
    replaceEvery(document, "/run/reboot-required", rebootRequired.string());
    replaceEvery(document, R"("Value": "12.13")", R"("Value": "1")");
    replaceEvery(document, R"({"Type": "diskFreeGB", "Operator": ">=", "Value": 5})",
                 R"({"Type": "diskFreeGB", "Operator": ">=", "Value": 0})");
    // 30 × 86400 seconds is thirty days after `today`.
    replaceEvery(document, "2027-01-29T16:00:00Z", iso8601UTC(today.addingSeconds(30 * 86400)));
    replaceEvery(document, "2027-04-30T00:00:00Z", iso8601UTC(today.addingSeconds(90 * 86400)));
    replaceEvery(document,
                 R"(      "Media": [
        {"Kind": "image", "Source": {"URL": "https://media.example.com/update-banner.png"}, "Height": 120}
      ],
)",
                 "");
    return document;
}

} // namespace tallowick::test
