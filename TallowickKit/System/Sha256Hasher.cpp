#include "TallowickKit/System/Sha256Hasher.hpp"

#include <gcrypt.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tallowick {
namespace {

std::string describe(const char* what, gcry_error_t error)
{
    return std::string(what) + ": " + ::gcry_strerror(error);
}

// One digest of `bytes` into `digest` (32 bytes), through the call that
// reports errors.
gcry_error_t hashInto(unsigned char* digest, std::span<const std::uint8_t> bytes)
{
    gcry_buffer_t buffer{};
    buffer.data = const_cast<std::uint8_t*>(bytes.data());
    buffer.len = bytes.size();
    return ::gcry_md_hash_buffers(GCRY_MD_SHA256, 0, digest, &buffer, 1);
}

// libgcrypt wants its version checked and its set-up finished once per
// process before anything else is asked of it. The secure memory pool is of
// no use for digests of public files and would need privileges to lock.
// Another library of the process (libsystemd) may have finished the set-up
// already: then only the version is checked. Then, once, whether it can
// hash at all: in FIPS mode a failed self-test leaves it in an error state,
// and SHA-256 must give the digest of "abc". The text of what failed, or
// nothing.
std::optional<std::string> setUp()
{
    if (!::gcry_check_version(GCRYPT_VERSION))
        return "libgcrypt is older than " GCRYPT_VERSION;
    if (!::gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        ::gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        ::gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    if (!::gcry_control(GCRYCTL_OPERATIONAL_P, 0))
        return "libgcrypt is not operational";
    if (const gcry_error_t error = ::gcry_md_test_algo(GCRY_MD_SHA256); error != 0)
        return describe("SHA-256 unavailable", error);
    static constexpr std::uint8_t abc[] = {'a', 'b', 'c'};
    static constexpr unsigned char expected[32] = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    unsigned char digest[32] = {};
    if (const gcry_error_t error = hashInto(digest, abc); error != 0)
        return describe("SHA-256 unavailable", error);
    if (std::memcmp(digest, expected, sizeof digest) != 0)
        return "SHA-256 of libgcrypt gives wrong digests";
    return std::nullopt;
}

void initializeOnce()
{
    static std::once_flag once;
    static std::optional<std::string> unusable;
    std::call_once(once, [] { unusable = setUp(); });
    if (unusable)
        throw std::runtime_error(*unusable);
}

std::string hexOf(const unsigned char* digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

Sha256Hasher::Sha256Hasher()
{
    initializeOnce();
    gcry_md_hd_t handle = nullptr;
    if (const gcry_error_t error = ::gcry_md_open(&handle, GCRY_MD_SHA256, 0); error != 0)
        throw std::runtime_error(describe("SHA-256 unavailable", error));
    handle_ = handle;
}

Sha256Hasher::~Sha256Hasher()
{
    ::gcry_md_close(handle_);
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes)
{
    ::gcry_md_write(handle_, bytes.data(), bytes.size());
}

void Sha256Hasher::update(std::string_view text)
{
    ::gcry_md_write(handle_, text.data(), text.size());
}

std::string Sha256Hasher::finishHex()
{
    // gcry_md_read finalises the digest; the bytes belong to the handle.
    const unsigned char* digest = ::gcry_md_read(handle_, GCRY_MD_SHA256);
    if (digest == nullptr) {
        ::gcry_md_reset(handle_);
        throw std::runtime_error("SHA-256 gave no digest");
    }
    std::string text = hexOf(digest);
    ::gcry_md_reset(handle_);
    return text;
}

void Sha256Hasher::checkUsable()
{
    initializeOnce();
}

std::string Sha256Hasher::hex(std::span<const std::uint8_t> bytes)
{
    initializeOnce();
    unsigned char digest[32];
    if (const gcry_error_t error = hashInto(digest, bytes); error != 0)
        throw std::runtime_error(describe("SHA-256 failed", error));
    return hexOf(digest);
}

}  // namespace tallowick
