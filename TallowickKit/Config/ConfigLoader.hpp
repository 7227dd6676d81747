#pragma once

// Reading configuration files: JSON, property lists (XML or binary) and
// configuration profiles, signed or not. A file holds either a whole
// configuration document or one dialog. Also the helpers every reader of
// configuration shares: removal of empty values, the one-line description of
// a decoding failure and the product-domain test.
//
//   ConfigLoader::Loaded loaded = ConfigLoader::load(std::filesystem::path("config.json"));
//   if (auto* document = std::get_if<ConfigDocument>(&loaded)) ...
//
// Files are read only when they are regular files of at most 64 MiB: a FIFO,
// a device or a huge file is unreadable rather than a hang.
//
// Signed profiles are unwrapped in process: the CMS envelope is checked
// against the signer certificate it carries (no trust chain), and content
// whose signature does not verify is never used.

#include "TallowickKit/Model/ConfigDocument.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstddef>
#include <cstdint>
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

    // "Cannot read file: " + path, then the reason in parentheses when given:
    // "Cannot read file: /x.json (larger than the 64 MiB limit)"
    static ConfigLoaderError unreadable(std::string path, std::string_view reason = {});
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

    // The bytes of a configuration file with the owner and mode it had when
    // it was read.
    struct FileContents {
        std::string bytes;
        std::uint32_t owner = 0;
        std::uint32_t mode = 0;
    };
    // Configuration files are small; anything larger is refused unread.
    static constexpr std::size_t maxFileBytes = 64u * 1024 * 1024;
    // What the refusal of a larger file says: "larger than the 64 MiB limit".
    static std::string tooLargeReason();
    // A regular file of at most maxFileBytes, opened without blocking (a FIFO
    // would wait for a writer) and read to its end; nothing otherwise, and
    // then `tooLarge`, when given, tells whether the size was the reason.
    static std::optional<FileContents> readFile(const std::filesystem::path& file, bool* tooLarge = nullptr);

    // What a file holds: a document (also every profile) or a single dialog.
    using Loaded = std::variant<ConfigDocument, Dialog>;

    static constexpr std::string_view notJSONOrPlist = "not JSON or property list";
    static constexpr std::string_view invalidJSON = "invalid JSON";
    // The reason for JSON or a property list nested deeper than Value::maxDepth:
    // "nesting too deep (more than 128 levels)".
    static std::string nestingTooDeep();

    // Reads the whole file; its extension in lower case is the hint.
    static Loaded load(const std::filesystem::path& file);
    // Text alone would silently be taken for a path: name a path as one, or
    // give bytes with their hint.
    static Loaded load(std::string_view) = delete;
    // JSON when the hint is "json" or the data starts with "{" after blanks;
    // otherwise a property list, unwrapped first when it is a signed profile.
    static Loaded load(std::string_view data, std::string_view hint);
    // A property-list dictionary: a profile, a single dialog or a document.
    static Loaded load(ValueMap dictionary);

    // The documents of a profile's product payloads, with their domains, in
    // payload order.
    static std::vector<std::pair<std::string, ConfigDocument>> documents(const ValueMap& profile);

    static Loaded decodeJSON(std::string_view data);
    // Always a dialog, without the single-dialog test.
    static Dialog decodeDialogJSON(std::string_view data);

    // Prunes the dictionary and reads it with `read`, turning a decoding
    // failure into ConfigLoaderError::decoding.
    //     ConfigDocument d = ConfigLoader::decodePlist(readConfigDocument, map);
    template <class F>
    static auto decodePlist(F read, const ValueMap& dictionary)
    {
        return decodePlist(read, ValueMap(dictionary));
    }
    // The same for a dictionary the caller gives up: pruned where it lies.
    template <class F>
    static auto decodePlist(F read, ValueMap&& dictionary)
    {
        Value pruned = prunedDictionary(Value(std::move(dictionary)));
        try {
            return read(Reader(pruned));
        } catch (const DecodingError& failure) {
            throw ConfigLoaderError::decoding(describe(failure));
        }
    }

    // The JSON text without empty values, compact; an empty result is "{}".
    static std::string prunedJSON(std::string_view data);
    // Bottom-up removal of nulls, texts of only white space, empty lists and
    // empty maps; nothing when the value itself is empty.
    static std::optional<Value> pruneEmpty(const Value& value);
    static std::optional<Value> pruneEmpty(Value&& value);

    // "Workflows[0].Stages[1].DialogID: required key missing" and the like.
    static std::string describe(const DecodingError& failure);

    // The content of a CMS signed-data envelope whose signature verifies
    // against its own signer certificate; nothing otherwise.
    static std::optional<std::string> unwrapSignedProfile(std::string_view data);

    // "com.copperfen.Tallowick" itself or any domain below it after a dot.
    static bool isTallowickDomain(std::string_view domain);

private:
    // The pruned value when it is a map, else an empty map.
    static Value prunedDictionary(Value&& value);
};

} // namespace tallowick
