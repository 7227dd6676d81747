#include "TallowickKit/Platform/InstalledProfiles.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <plist/plist.h>

#include <cstdint>
#include <memory>

namespace tallowick {

namespace {

constexpr std::size_t profileFileLimit = 16 * 1024 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

} // namespace

std::optional<std::string> unwrapSignedProfile(std::string_view contents) {
    if (contents.empty() || static_cast<unsigned char>(contents.front()) != 0x30 || contents.size() > INT32_MAX)
        return std::nullopt;
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!in || !out) return std::nullopt;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms) {
        ERR_clear_error();
        return std::nullopt;
    }
    // A content whose signature does not verify is filled in all the same;
    // it must not be used.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    if (length < 0 || (length > 0 && !data)) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(length));
}

std::optional<std::string> profileIdentifier(std::string_view contents) {
    std::string unwrapped;
    if (!contents.empty() && static_cast<unsigned char>(contents.front()) == 0x30) {
        auto inner = unwrapSignedProfile(contents);
        if (!inner) return std::nullopt;
        unwrapped = std::move(*inner);
        contents = unwrapped;
    }
    if (contents.empty() || contents.size() > UINT32_MAX) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(contents.data(), static_cast<uint32_t>(contents.size()), &raw);
    std::unique_ptr<void, PlistFree> root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root.get(), "PayloadIdentifier");
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

std::vector<std::string> readInstalledProfileIdentifiers(const std::string& dir) {
    std::vector<std::string> identifiers;
    auto names = listDirectory(dir);
    if (!names) return identifiers;
    for (const std::string& name : *names) {
        auto contents = readSmallFile(dir + "/" + name, profileFileLimit);
        if (!contents) continue;
        if (auto identifier = profileIdentifier(*contents)) identifiers.push_back(std::move(*identifier));
    }
    return identifiers;
}

} // namespace tallowick
