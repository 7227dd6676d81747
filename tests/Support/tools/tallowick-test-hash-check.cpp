// tallowick-test-hash-check: the start-up check of libgcrypt
// (Sha256Hasher::checkUsable) in a process whose libgcrypt misbehaves as
// TALLOWICK_TEST_GCRYPT_FAULT says:
//   (unset)          nothing: the library as it is
//   old              gcry_check_version finds it older than the headers
//   not-operational  GCRYCTL_OPERATIONAL_P answers no (a failed self-test)
//   no-sha256        the test of the algorithm fails
//   hash-error       a digest call reports an error
//   wrong-digest     a digest comes back with a bit flipped
// The functions below are defined in the program, so they are the ones the
// Kit's calls reach; each hands over to libgcrypt's own (RTLD_NEXT) but for
// its fault. Prints one line per step: the check, the check again, and a
// digest; each is "ok" (the digest: its hex) or the error's text. Exit
// status 0 when all passed, else 1.

#include "TallowickKit/System/Sha256Hasher.hpp"

#include <gcrypt.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

namespace {

bool faultIs(const char* name)
{
    const char* fault = std::getenv("TALLOWICK_TEST_GCRYPT_FAULT");
    return fault != nullptr && std::strcmp(fault, name) == 0;
}

template <typename Function>
Function* libraryOwn(const char* name)
{
    void* own = ::dlsym(RTLD_NEXT, name);
    if (own == nullptr) {
        std::fprintf(stderr, "tallowick-test-hash-check: libgcrypt has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function*>(own);
}

}  // namespace

extern "C" {

const char* gcry_check_version(const char* required)
{
    if (faultIs("old"))
        return nullptr;
    return libraryOwn<const char*(const char*)>("gcry_check_version")(required);
}

// A variadic function cannot hand its arguments on as they came: the
// commands the Kit sends are handed on one by one, with the arguments each
// takes.
gcry_error_t gcry_control(enum gcry_ctl_cmds command, ...)
{
    using Control = gcry_error_t(enum gcry_ctl_cmds, ...);
    Control* own = libraryOwn<Control>("gcry_control");
    std::va_list arguments;
    va_start(arguments, command);
    gcry_error_t result = 0;
    switch (command) {
    case GCRYCTL_INITIALIZATION_FINISHED_P:
        result = own(command);
        break;
    case GCRYCTL_OPERATIONAL_P:
        result = faultIs("not-operational") ? 0 : own(command, va_arg(arguments, int));
        break;
    case GCRYCTL_DISABLE_SECMEM:
    case GCRYCTL_INITIALIZATION_FINISHED:
        result = own(command, va_arg(arguments, int));
        break;
    default:
        std::fprintf(stderr, "tallowick-test-hash-check: gcry_control(%d) is not handed on\n", command);
        std::abort();
    }
    va_end(arguments);
    return result;
}

gcry_error_t gcry_md_algo_info(int algorithm, int what, void* buffer, size_t* bytes)
{
    if (what == GCRYCTL_TEST_ALGO && faultIs("no-sha256"))
        return gcry_error(GPG_ERR_DIGEST_ALGO);
    return libraryOwn<gcry_error_t(int, int, void*, size_t*)>("gcry_md_algo_info")(algorithm, what, buffer, bytes);
}

gpg_error_t gcry_md_hash_buffers(int algorithm, unsigned int flags, void* digest, const gcry_buffer_t* buffers,
                                 int count)
{
    if (faultIs("hash-error"))
        return gcry_error(GPG_ERR_SELFTEST_FAILED);
    const gpg_error_t error = libraryOwn<gpg_error_t(int, unsigned int, void*, const gcry_buffer_t*, int)>(
        "gcry_md_hash_buffers")(algorithm, flags, digest, buffers, count);
    if (error == 0 && faultIs("wrong-digest"))
        static_cast<unsigned char*>(digest)[0] ^= 1;
    return error;
}

}  // extern "C"

int main()
{
    bool passed = true;
    const auto step = [&](const std::function<std::string()>& work) {
        try {
            std::cout << work() << '\n';
        } catch (const std::exception& error) {
            std::cout << error.what() << '\n';
            passed = false;
        }
    };
    step([] {
        tallowick::Sha256Hasher::checkUsable();
        return std::string("ok");
    });
    step([] {
        tallowick::Sha256Hasher::checkUsable();
        return std::string("ok");
    });
    step([] {
        tallowick::Sha256Hasher hash;
        hash.update("abc");
        return hash.finishHex();
    });
    return passed ? 0 : 1;
}
