/*
 * Parses a Markdown reference page into the tables of keys, the lists of values and the JSON
 * examples that the documentation checks compare against the code. `ReferenceText::read` walks the
 * lines once, in order. A fenced block is taken whole, so a table or heading inside it is never
 * parsed. A "keys" or "values" line hands the lines after it to `tableAt`, which uses `cells` to
 * split each row. `backticked` then takes the first backticked word of a cell as the key or value.
 */
#include "Docs/ReferenceText.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tallowick::test {
namespace {

// `getline` drops each newline, so a final newline adds no empty line, but a "\r" stays at the end
// of its line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The cells of a table row; a "|" inside backticks belongs to its cell.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        // The backtick is still appended to the cell, so `backticked` can find the quoted word in
        // the cell later. An unmatched backtick keeps every later bar in the same cell.
        if (c == '`')
            quoted = !quoted;
        if (c == '|' && !quoted) {
            out.push_back(cell);
            cell.clear();
            continue;
        }
        cell += c;
    }
    out.push_back(cell);
    // The empty cells before the first and after the last bar.
    if (!out.empty() && out.front().find_first_not_of(' ') == std::string::npos)
        out.erase(out.begin());
    if (!out.empty() && out.back().find_first_not_of(' ') == std::string::npos)
        out.pop_back();
    for (std::string& each : out) {
        const auto first = each.find_first_not_of(' ');
        const auto last = each.find_last_not_of(' ');
        // Only spaces are trimmed, so a cell of only spaces becomes empty.
        each = first == std::string::npos ? std::string() : each.substr(first, last - first + 1);
    }
    return out;
}

// The rows of the table that starts at or after `index` (blank lines
// skipped), header and separator left out; `index` ends after it.
std::vector<std::vector<std::string>> tableAt(const std::vector<std::string>& lines, std::size_t& index) {
    while (index < lines.size() && lines[index].empty())
        ++index;
    std::vector<std::vector<std::string>> rows;
    if (index >= lines.size() || lines[index].rfind("|", 0) != 0)
        return rows;
    // The two lines skipped are assumed to be the header and the `|---|` separator, so a table
    // with fewer lines yields no rows.
    index += 2;
    for (; index < lines.size() && lines[index].rfind("|", 0) == 0; ++index)
        rows.push_back(cells(lines[index]));
    return rows;
}

} // namespace

std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> words;
    static const std::regex quoted("`([^`]+)`");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
        words.push_back((*it)[1].str());
    return words;
}

std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path sourcePath(const std::string& relative) {
    return std::filesystem::path(TALLOWICK_SOURCE_DIR) / relative;
}

ReferenceText ReferenceText::read(const std::filesystem::path& markdown) {
    const std::vector<std::string> lines = splitLines(readTextFile(markdown));
    // Both "a" and "an" are accepted, as in "The keys of an `Action`:".
    static const std::regex keysLine("^The keys of an? `(\\w+)`:$");
    static const std::regex valuesLine("^The values of `([\\w.]+)`:$");
    ReferenceText reference;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        std::smatch match;
        if (line.rfind("```", 0) == 0) {
            const std::string info = line.substr(3);
            // `i` is counted from 0, so adding 1 numbers the fence line from 1.
            const int opening = static_cast<int>(i) + 1;
            std::string body;
            for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i)
                body += lines[i] + "\n";
            // This steps past the closing fence. An unclosed fence runs to the end of the page and
            // ends the loop.
            ++i;
            if (info.rfind("json", 0) == 0) {
                std::string kind = info.substr(4);
                // For "```json dialog" the kind is "dialog". For a bare "```json" it is empty,
                // which marks a whole file.
                kind.erase(0, kind.find_first_not_of(' '));
                reference.examples.push_back({kind, body, opening});
            }
            continue;
        }
        if (std::regex_match(line, match, keysLine)) {
            const std::string record = match[1].str();
            ++i;
            // Using `operator[]` appends to any rows the same record already has, so a record
            // listed twice is merged.
            std::vector<KeyRow>& rows = reference.keys[record];
            for (const std::vector<std::string>& row : tableAt(lines, i)) {
                const std::vector<std::string> key = backticked(row.at(0));
                // A key cell with no backticks is kept as written, and a row with one cell gets an
                // empty type.
                rows.push_back({key.empty() ? row.at(0) : key.front(), row.size() > 1 ? row[1] : ""});
            }
            continue;
        }
        if (std::regex_match(line, match, valuesLine)) {
            const std::string name = match[1].str();
            ++i;
            std::vector<std::string>& values = reference.values[name];
            const std::size_t start = i;
            std::vector<std::vector<std::string>> rows = tableAt(lines, i);
            if (!rows.empty()) {
                for (const std::vector<std::string>& row : rows) {
                    const std::vector<std::string> first = backticked(row.at(0));
                    if (!first.empty())
                        values.push_back(first.front());
                }
                // Table rows whose first cell has no backticked word add nothing.
                continue;
            }
            // A paragraph of values.
            for (i = start; i < lines.size() && lines[i].empty(); ++i) {
            }
            for (; i < lines.size() && !lines[i].empty(); ++i)
                for (std::string& word : backticked(lines[i]))
                    values.push_back(std::move(word));
            continue;
        }
        // Every other line is skipped.
        ++i;
    }
    return reference;
}

} // namespace tallowick::test
