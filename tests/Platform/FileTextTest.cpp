/*
 * Tests for the text helpers: shell-style key=value parsing, turning raw bytes into valid UTF-8
 * text, reading small regular files only, and sorted directory listing.
 */
#include "TallowickKit/Platform/FileText.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallowick {
namespace {

using testing::TempTree;

TEST(FileText, KeyValueLinesFollowShellQuoting) {
    // The input mixes a comment, both quote styles, padding around the key and value, a line with
    // no key, a line with no equals sign, and a repeated key.
    const auto values = parseKeyValueText(
        "# comment\n"
        "PLAIN=12\n"
        "DOUBLE=\"Sam's \\\"Box\\\"\"\n"
        "SINGLE='a \"b\"'\n"
        "  SPACED = x y \n"
        "=nokey\n"
        "garbage line\n"
        "PLAIN=13\n");
    EXPECT_EQ(values.at("PLAIN"), "13");  // a later key wins
    EXPECT_EQ(values.at("DOUBLE"), "Sam's \"Box\"");
    EXPECT_EQ(values.at("SINGLE"), "a \"b\"");
    EXPECT_EQ(values.at("SPACED"), "x y");
    // Four keys only: the comment, the line with no key and the line with no equals sign leave
    // nothing.
    EXPECT_EQ(values.size(), 4u);
}

TEST(FileText, TextFromBytesStopsAtZeroAndRepairsUtf8) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // Invalid or truncated sequences become U+FFFD, which is the bytes EF BF BD in UTF-8.
    const Case cases[] = {
        {"stops at the first zero byte", std::string("abc\0def", 7), "abc"},
        {"takes everything without a zero byte", "abc", "abc"},
        {"keeps valid UTF-8", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"replaces an invalid byte", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"replaces a cut sequence", "a\xC3", "a\xEF\xBF\xBD"},
        {"empty stays empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(textFromBytes(c.bytes), c.text);
    }
}

TEST(FileText, OnlyRegularFilesWithinTheLimitAreRead) {
    TempTree tree;
    const std::string small = tree.write("small", "hello");
    const std::string fifo = tree.path("fifo");
    // The test stops here if the named pipe cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readSmallFile(small), "hello");
    // The limit is inclusive: a five-byte file passes at limit 5 and fails at limit 4.
    EXPECT_EQ(readSmallFile(small, 5), "hello");  // exactly the limit passes
    EXPECT_EQ(readSmallFile(small, 4), std::nullopt);
    // A FIFO nobody writes to would block a reader for ever.
    EXPECT_EQ(readSmallFile(fifo), std::nullopt);
    EXPECT_EQ(readSmallFile(tree.path("missing")), std::nullopt);
    // A directory is not a regular file, so it also gives nothing.
    EXPECT_EQ(readSmallFile(tree.root()), std::nullopt);
}

TEST(FileText, ListsDirectoriesSorted) {
    TempTree tree;
    tree.write("dir/b", "");
    tree.write("dir/a", "");
    tree.makeDirectory("dir/c");
    // Only names are returned, subfolders included, in sorted order. A missing folder gives
    // nullopt rather than an empty list.
    EXPECT_EQ(listDirectory(tree.path("dir")), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(listDirectory(tree.path("nothing")), std::nullopt);
}

} // namespace
} // namespace tallowick
