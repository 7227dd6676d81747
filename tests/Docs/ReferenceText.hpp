#pragma once

// What the documentation's checks read from a Markdown page: its tables of
// keys ("The keys of a `Dialog`:" followed by a table), its lists of values
// ("The values of `Dialog.Style`:" followed by a table, whose first column
// holds them, or by a paragraph of them) and its JSON examples (a ```json
// fence; a word after "json" names the record an excerpt belongs to).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tallowick::test {

struct KeyRow {
    std::string key;   // the first column without its backticks
    std::string type;  // the second column as written
};

struct JSONExample {
    std::string kind;  // empty for a whole file; else "dialog", "button", "workflow" or "test"
    std::string text;
    int line = 0;  // of the opening fence, counted from 1
};

struct ReferenceText {
    std::map<std::string, std::vector<KeyRow>> keys;             // by record
    std::map<std::string, std::vector<std::string>> values;      // by "Record.Key"
    std::vector<JSONExample> examples;

    static ReferenceText read(const std::filesystem::path& markdown);
};

// The words written in backticks, in order: "one of `a`, `b`" gives a, b.
std::vector<std::string> backticked(const std::string& text);

std::string readTextFile(const std::filesystem::path& path);

// The repository's own files.
std::filesystem::path sourcePath(const std::string& relative);

} // namespace tallowick::test
