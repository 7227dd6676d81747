#include "TallowickKit/System/Sha256Hasher.hpp"
#include "TallowickKit/Media/MediaManager.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <gcrypt.h>

#include <future>
#include <string>
#include <vector>

using namespace tallowick;

namespace {

TEST(Sha256Hasher, DigestsTheStandardMessages)
{
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // Lengths about the 56-byte edge, where the length no longer fits
        // in the last block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha256Hasher::hex(std::span(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size())),
                  c.digest)
            << c.message.size() << " bytes";
        // Fed a byte at a time, the digest is the same.
        Sha256Hasher hash;
        for (const char byte : c.message)
            hash.update(std::string_view(&byte, 1));
        EXPECT_EQ(hash.finishHex(), c.digest) << c.message.size() << " bytes, one at a time";
    }
    // No bytes and no buffer at all.
    EXPECT_EQ(Sha256Hasher::hex({}), cases[0].digest);
}

// The library this machine has is operational and gets SHA-256 right: the
// check a program makes at start-up passes, and passes again.
TEST(Sha256Hasher, TheStartUpCheckPassesOnAWorkingLibrary)
{
    EXPECT_NO_THROW(Sha256Hasher::checkUsable());
    EXPECT_NO_THROW(Sha256Hasher::checkUsable());
}

// The start-up check in a program whose libgcrypt misbehaves in one way
// each (tests/Support/tools/tallowick-test-hash-check.cpp): the check
// fails with what is wrong, fails again the same way, and so does every
// digest after it. The same program with the library left alone passes,
// so the failures are the check's.
TEST(Sha256Hasher, TheStartUpCheckFailsOnALibraryThatCannotHash)
{
    struct Case {
        const char* fault;
        std::string outcome;
    };
    const Case cases[] = {
        {"", "ok"},
        {"old", "libgcrypt is older than " GCRYPT_VERSION},
        {"not-operational", "libgcrypt is not operational"},
        {"no-sha256", "SHA-256 unavailable: Invalid digest algorithm"},
        {"hash-error", "SHA-256 unavailable: Selftest failed"},
        {"wrong-digest", "SHA-256 of libgcrypt gives wrong digests"},
    };
    const std::string program = std::string(TALLOWICK_BINARY_DIR) + "/tests/tallowick-test-hash-check";
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.fault ? c.fault : "no fault");
        const test::ChildResult run =
            test::runChild(program, {}, {.extraEnvironment = {std::string("TALLOWICK_TEST_GCRYPT_FAULT=") + c.fault}});
        const bool usable = c.outcome == "ok";
        EXPECT_EQ(run.status, usable ? 0 : 1) << run.err;
        const std::string digest =
            usable ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" : c.outcome;
        EXPECT_EQ(run.out, c.outcome + "\n" + c.outcome + "\n" + digest + "\n") << run.err;
    }
}

TEST(Sha256Hasher, DigestsAMillionAsFedInUnevenPieces)
{
    const std::string as(1000000, 'a');
    Sha256Hasher hash;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < as.size(); piece = piece * 7 % 1000 + 1) {
        const std::size_t take = std::min(piece, as.size() - at);
        hash.update(std::string_view(as).substr(at, take));
        at += take;
    }
    EXPECT_EQ(hash.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The object starts over after a digest.
    hash.update("abc");
    EXPECT_EQ(hash.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The library is set up once, by whichever thread comes first.
TEST(Sha256Hasher, ThreadsHashingAtOnceAgree)
{
    std::vector<std::future<std::string>> digests;
    for (int i = 0; i < 8; ++i)
        digests.push_back(std::async(std::launch::async, [] {
            Sha256Hasher hash;
            hash.update("abc");
            return hash.finishHex();
        }));
    for (auto& digest : digests)
        EXPECT_EQ(digest.get(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Hasher, FileDigestIsWhatSha256sumPrints)
{
    // Longer than the 1 MiB the media cache reads at a time, and not a
    // multiple of it.
    const test::TempDirectory dir;
    std::string content(5 * 512 * 1024 + 17, '\0');
    std::uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
    }
    const std::filesystem::path file = dir.write("payload.bin", content);
    const test::ChildResult sum = test::runChild("/usr/bin/sha256sum", {file.string()});
    ASSERT_EQ(sum.status, 0) << sum.err;
    const std::optional<std::string> digest = MediaManager::sha256(file);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sum.out.substr(0, 64));
    EXPECT_FALSE(MediaManager::sha256(dir / "missing.bin"));
}

}  // namespace
