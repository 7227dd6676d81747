#pragma once

// Reading configuration files: JSON, property lists (XML or binary) and
// configuration profiles, signed or not. A file holds either a whole
// configuration document or one dialog. Also the helpers every reader of
// configuration shares: removal of empty values, the one-line description of
// a decoding failure and the product-domain test.
//
// Signed profiles are unwrapped in process: the CMS envelope is checked
// against the signer certificate it carries (no trust chain), and content
// whose signature does not verify is never used.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallowick {

class ConfigLoaderError : public Error {
public:
    enum class Kind { unreadable, unsupportedFormat, decoding, noTallowickPayload };

    // "Cannot read file: " + path
    static ConfigLoaderError unreadable(std::string path);
    // "Unsupported format: " + reason
    static ConfigLoaderError unsupportedFormat(std::string reason);
    // "Invalid configuration: " + description
    static ConfigLoaderError decoding(std::string description);
    // "No Tallowick payload found in profile"
    static ConfigLoaderError noTallowickPayload();

    Kind kind() const { return kind_; }
    // The path, reason or description; empty for noTallowickPayload.
    const std::string& detail() const { return detail_; }
    std::string description() const { return what(); }

private:
    ConfigLoaderError(Kind kind, std::string detail, const std::string& text)
        : Error(text), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

struct ConfigLoader {
    ConfigLoader() = delete;

    static constexpr std::string_view notJSONOrPlist = "not JSON or property list";
    static constexpr std::string_view invalidJSON = "invalid JSON";

    // The JSON text without empty values, compact; an empty result is "{}".
    static std::string prunedJSON(std::string_view data);
    // Bottom-up removal of nulls, texts of only white space, empty lists and
    // empty maps; nothing when the value itself is empty.
    static std::optional<Value> pruneEmpty(const Value& value);

    // "Workflows[0].Stages[1].DialogID: required key missing" and the like.
    static std::string describe(const DecodingError& failure);

    // The content of a CMS signed-data envelope whose signature verifies
    // against its own signer certificate; nothing otherwise.
    static std::optional<std::string> unwrapSignedProfile(std::string_view data);

    // "com.copperfen.Tallowick" itself or any domain below it after a dot.
    static bool isTallowickDomain(std::string_view domain);

};

} // namespace tallowick
