#include "TallowickKit/System/Sha256Hasher.hpp"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

namespace tallowick {
namespace {

// libgcrypt wants its version checked and its set-up finished once per
// process before anything else is asked of it. The secure memory pool is of
// no use for digests of public files and would need privileges to lock.
// Another library of the process (libsystemd) may have finished the set-up
// already: then only the version is checked.
void initializeOnce()
{
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        if (!::gcry_check_version(GCRYPT_VERSION))
            return;
        if (!::gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            ::gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            ::gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        usable = true;
    });
    if (!usable)
        throw std::runtime_error("libgcrypt is older than " GCRYPT_VERSION);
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
        throw std::runtime_error(std::string("SHA-256 unavailable: ") + ::gcry_strerror(error));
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
    std::string text = hexOf(::gcry_md_read(handle_, GCRY_MD_SHA256));
    ::gcry_md_reset(handle_);
    return text;
}

std::string Sha256Hasher::hex(std::span<const std::uint8_t> bytes)
{
    initializeOnce();
    unsigned char digest[32];
    ::gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
    return hexOf(digest);
}

}  // namespace tallowick
