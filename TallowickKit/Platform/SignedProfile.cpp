#include "TallowickKit/Platform/SignedProfile.hpp"

#include "TallowickKit/System/SharedLibrary.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>

#include <climits>
#include <memory>

namespace tallowick {

namespace {

// The OpenSSL functions the check calls, found in the shared library of the
// version whose headers this was built with.
struct Crypto {
    decltype(&::BIO_new_mem_buf) newMemoryBuffer = nullptr;
    decltype(&::BIO_new) newBio = nullptr;
    decltype(&::BIO_s_mem) memoryMethod = nullptr;
    decltype(&::BIO_ctrl) control = nullptr;
    decltype(&::BIO_free) freeBio = nullptr;
    decltype(&::d2i_CMS_bio) readCMS = nullptr;
    decltype(&::CMS_verify) verify = nullptr;
    decltype(&::CMS_ContentInfo_free) freeCMS = nullptr;
    decltype(&::ERR_clear_error) clearErrors = nullptr;
};

// Opened once and kept for the life of the process; none when the library
// or one of its functions is missing.
const Crypto* crypto() {
    static const std::optional<Crypto> opened = []() -> std::optional<Crypto> {
        const std::string name = "libcrypto.so." + std::to_string(OPENSSL_SHLIB_VERSION);
        void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return std::nullopt;
        Crypto c;
        if (findFunction(library, "BIO_new_mem_buf", c.newMemoryBuffer) &&
            findFunction(library, "BIO_new", c.newBio) && findFunction(library, "BIO_s_mem", c.memoryMethod) &&
            findFunction(library, "BIO_ctrl", c.control) && findFunction(library, "BIO_free", c.freeBio) &&
            findFunction(library, "d2i_CMS_bio", c.readCMS) && findFunction(library, "CMS_verify", c.verify) &&
            findFunction(library, "CMS_ContentInfo_free", c.freeCMS) &&
            findFunction(library, "ERR_clear_error", c.clearErrors))
            return c;
        return std::nullopt;
    }();
    return opened ? &*opened : nullptr;
}

} // namespace

std::optional<std::string> unwrapSignedProfile(std::string_view contents) {
    // A DER envelope starts with a SEQUENCE; anything else is not one.
    if (contents.empty() || static_cast<unsigned char>(contents.front()) != 0x30 || contents.size() > INT_MAX)
        return std::nullopt;
    const Crypto* c = crypto();
    if (c == nullptr)
        return std::nullopt;
    auto freeBio = [c](BIO* bio) { c->freeBio(bio); };
    std::unique_ptr<BIO, decltype(freeBio)> in(c->newMemoryBuffer(contents.data(), static_cast<int>(contents.size())),
                                               freeBio);
    std::unique_ptr<BIO, decltype(freeBio)> out(c->newBio(c->memoryMethod()), freeBio);
    if (!in || !out) {
        c->clearErrors();
        return std::nullopt;
    }
    auto freeCMS = [c](CMS_ContentInfo* cms) { c->freeCMS(cms); };
    std::unique_ptr<CMS_ContentInfo, decltype(freeCMS)> cms(c->readCMS(in.get(), nullptr), freeCMS);
    // The content is checked against the signer certificate the envelope
    // carries; there is no trust chain to check it against. A failed check
    // may still have written content: it is dropped.
    if (!cms || c->verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        c->clearErrors();
        return std::nullopt;
    }
    char* bytes = nullptr;
    // What BIO_get_mem_data does.
    long length = c->control(out.get(), BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&bytes));
    if (length < 0 || (length > 0 && bytes == nullptr))
        return std::nullopt;
    return length == 0 ? std::string() : std::string(bytes, static_cast<std::size_t>(length));
}

} // namespace tallowick
