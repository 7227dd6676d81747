#include "TallowickKit/Config/ConfigLoader.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/Identity.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>

namespace tallowick {
namespace {

// Empty, or nothing but Unicode white space (line breaks included). Text that
// is not UTF-8 counts as content.
bool isBlankText(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            return false;
    }
    return true;
}

Value parsedJSON(std::string_view data) {
    try {
        return parseJSON(data);
    } catch (const ValueFormatError&) {
        throw ConfigLoaderError::unsupportedFormat(std::string(ConfigLoader::invalidJSON));
    }
}

// The pruned top level of a JSON text; an empty one is an empty map.
Value prunedJSONValue(std::string_view data) {
    std::optional<Value> pruned = ConfigLoader::pruneEmpty(parsedJSON(data));
    return pruned ? std::move(*pruned) : Value(ValueMap{});
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CMSDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

} // namespace

ConfigLoaderError ConfigLoaderError::unreadable(std::string path) {
    std::string text = "Cannot read file: " + path;
    return ConfigLoaderError(Kind::unreadable, std::move(path), text);
}

ConfigLoaderError ConfigLoaderError::unsupportedFormat(std::string reason) {
    std::string text = "Unsupported format: " + reason;
    return ConfigLoaderError(Kind::unsupportedFormat, std::move(reason), text);
}

ConfigLoaderError ConfigLoaderError::decoding(std::string description) {
    std::string text = "Invalid configuration: " + description;
    return ConfigLoaderError(Kind::decoding, std::move(description), text);
}

ConfigLoaderError ConfigLoaderError::noTallowickPayload() {
    return ConfigLoaderError(Kind::noTallowickPayload, {}, "No Tallowick payload found in profile");
}

std::string ConfigLoader::prunedJSON(std::string_view data) {
    return toJSON(prunedJSONValue(data));
}

std::optional<Value> ConfigLoader::pruneEmpty(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::null:
        return std::nullopt;
    case Value::Kind::text:
        if (isBlankText(*value.getText()))
            return std::nullopt;
        return value;
    case Value::Kind::array: {
        ValueArray kept;
        for (const Value& element : *value.getArray())
            if (std::optional<Value> pruned = pruneEmpty(element))
                kept.push_back(std::move(*pruned));
        if (kept.empty())
            return std::nullopt;
        Value out(std::move(kept));
        out.setOrigin(value.origin());
        return out;
    }
    case Value::Kind::map: {
        ValueMap kept;
        for (const auto& [key, element] : *value.getMap())
            if (std::optional<Value> pruned = pruneEmpty(element))
                kept.appendNew(key, std::move(*pruned));
        if (kept.empty())
            return std::nullopt;
        Value out(std::move(kept));
        out.setOrigin(value.origin());
        return out;
    }
    default:
        return value;
    }
}

std::string ConfigLoader::describe(const DecodingError& failure) {
    return failure.what();
}

std::optional<std::string> ConfigLoader::unwrapSignedProfile(std::string_view data) {
    // A DER envelope starts with a SEQUENCE; anything else is not one.
    if (data.empty() || static_cast<unsigned char>(data.front()) != 0x30)
        return std::nullopt;
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    std::unique_ptr<BIO, BioDeleter> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
    if (!in || !out) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::unique_ptr<CMS_ContentInfo, CMSDeleter> cms(d2i_CMS_bio(in.get(), nullptr));
    // The content is checked against the signer certificate the envelope
    // carries; there is no trust chain to check it against.
    if (!cms || CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                           CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        // A failed check may still have written content: it is dropped.
        ERR_clear_error();
        return std::nullopt;
    }
    char* bytes = nullptr;
    long length = BIO_get_mem_data(out.get(), &bytes);
    if (length <= 0 || !bytes)
        return std::string();
    return std::string(bytes, static_cast<std::size_t>(length));
}

bool ConfigLoader::isTallowickDomain(std::string_view domain) {
    constexpr std::string_view base = Identity::preferencesDomain;
    if (!domain.starts_with(base))
        return false;
    return domain.size() == base.size() || domain[base.size()] == '.';
}

} // namespace tallowick
