#pragma once

// SHA-256 by libgcrypt, which every program of ours has mapped already
// (libsystemd links it) and which uses the processor's SHA instructions: the
// media cache names its files by it and checks downloads and cached files
// against it.
//
//     Sha256Hasher hash;
//     hash.update(chunk);             // any number of times
//     std::string hex = hash.finishHex();
//
// One instance is for one thread at a time; separate instances may run on
// any threads at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// libgcrypt's digest handle (gcry_md_hd_t), declared here so that users of
// this header do not include gcrypt.h.
struct gcry_md_handle;

namespace tallowick {

class Sha256Hasher {
public:
    // Raises std::runtime_error when libgcrypt cannot hash: a library older
    // than the headers, one that is not operational (a failed self-test in
    // FIPS mode), or SHA-256 unavailable or wrong. That is found out once,
    // at the first use in the process.
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far as 64 lower-case hexadecimal
    // digits; the object starts over after it. Raises std::runtime_error
    // when libgcrypt gives none.
    std::string finishHex();

    // The digest of `bytes` in one call. Raises std::runtime_error as the
    // constructor does, or when libgcrypt reports an error.
    static std::string hex(std::span<const std::uint8_t> bytes);

    // Sets libgcrypt up and checks it now rather than at the first digest;
    // raises std::runtime_error as the constructor does. A program calls
    // it at start-up to report a library that cannot hash before any
    // media needs it.
    static void checkUsable();

private:
    ::gcry_md_handle* handle_ = nullptr;
};

}  // namespace tallowick
