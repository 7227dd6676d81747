/*
 * Checks that LocalFile::read returns a file's whole content only for regular files no longer than
 * the given byte limit, following symbolic links, and returns no value for a FIFO, a device, a
 * directory, a missing path or the empty path. Each test works in its own directory made by SetUp
 * and removed by TearDown; write() puts a file there and returns its path for read.
 */
#include "TallowickUI/Media/LocalFile.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

namespace fs = std::filesystem;

class LocalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh directory of its own, whatever earlier or parallel runs left.
        std::string pattern = (fs::temp_directory_path() / "tallowick-localfile-XXXXXX").string();
        // mkdtemp fills in the six X's in place, so pattern holds the new directory's path
        // afterwards; a null return is a fatal failure in SetUp and the test body does not run.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is handed to read.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(LocalFileTest, ReadsRegularFilesWithinTheLimit) {
    EXPECT_EQ(LocalFile::read(write("a.md", "# Hello"), 100), "# Hello");
    EXPECT_EQ(LocalFile::read(write("empty", ""), 100), "");
    // Exactly the limit passes; one byte more does not.
    EXPECT_EQ(LocalFile::read(write("ten", "0123456789"), 10), "0123456789");
    // With a limit of 10, ten bytes come back whole while eleven give no value at all, not a cut
    // text.
    EXPECT_FALSE(LocalFile::read(write("eleven", "0123456789X"), 10));
}

TEST_F(LocalFileTest, RefusesWhatIsNotARegularFile) {
    // A FIFO without a writer would block a plain open for ever.
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(LocalFile::read(fifo, 100));
    EXPECT_FALSE(LocalFile::read("/dev/zero", 100));
    EXPECT_FALSE(LocalFile::read(dir_.string(), 100));
    EXPECT_FALSE(LocalFile::read((dir_ / "missing").string(), 100));
    EXPECT_FALSE(LocalFile::read("", 100));
}

TEST_F(LocalFileTest, FollowsLinksToRegularFiles) {
    const std::string target = write("target.txt", "text");
    const fs::path link = dir_ / "link.txt";
    fs::create_symlink(target, link);
    EXPECT_EQ(LocalFile::read(link.string(), 100), "text");
}

} // namespace
} // namespace tallowick
