/*
 * Reads a configuration file under a size limit and turns JSON, a property list, a signed profile
 * or a configuration profile into a Loaded result. JSON is pruned of empty values before it is
 * decoded. A property list is parsed, and a profile's Tallowick payloads are gathered by
 * documents() and combined by ConfigMerger. A top-level map with "Title" and neither "Dialogs" nor
 * "Workflows" decodes as one dialog, anything else as a configuration document. Parse and decoding
 * failures are rethrown as ConfigLoaderError of the matching kind.
 */
#include "TallowickKit/Config/ConfigLoader.hpp"

#include "TallowickKit/Config/ConfigMerger.hpp"
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Platform/SignedProfile.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

// Removes the empty parts of a value where it lies; false when the value
// itself is empty. Nothing is copied: a document is pruned at the cost of a
// walk over it.
bool pruneInPlace(Value& value) {
    // Null and blank text count as empty; arrays and maps count as empty once their empty members
    // are gone; every other kind is kept, so {"a": ["", null], "b": 1} prunes to {"b": 1}.
    switch (value.kind()) {
    case Value::Kind::null:
        return false;
    case Value::Kind::text:
        return !isBlank(*value.getText());
    case Value::Kind::array: {
        ValueArray& array = *value.getArray();
        // Each element is pruned inside the predicate before it is judged, so members are cleaned
        // before their container; a map that holds only an empty array is itself removed.
        std::erase_if(array, [](Value& element) { return !pruneInPlace(element); });
        return !array.empty();
    }
    case Value::Kind::map: {
        ValueMap& map = *value.getMap();
        map.eraseIf([](ValueMap::Entry& entry) { return !pruneInPlace(entry.value); });
        return !map.empty();
    }
    default:
        return true;
    }
}

bool isSingleDialog(const ValueMap& map) {
    // Only the keys are looked at; an empty or blank "Title" value still counts.
    return map.contains("Title") && !map.contains("Dialogs") && !map.contains("Workflows");
}

// Accept what the single-dialog rule gives: JSON tests after pruning.
ConfigLoader::Loaded decodeLoaded(const Value& pruned) {
    // A top level that is not a map (an array, a number) skips the dialog test and goes to
    // readConfigDocument.
    const ValueMap* map = pruned.getMap();
    try {
        if (map && isSingleDialog(*map))
            return readDialog(Reader(pruned));
        return readConfigDocument(Reader(pruned));
    } catch (const DecodingError& failure) {
        throw ConfigLoaderError::decoding(ConfigLoader::describe(failure));
    }
}

Value parsedJSON(std::string_view data) {
    // The nesting case is caught first and reported with the depth limit; any other format error
    // reports invalid JSON.
    try {
        return parseJSON(data);
    } catch (const ValueNestingError&) {
        throw ConfigLoaderError::unsupportedFormat(ConfigLoader::nestingTooDeep());
    } catch (const ValueFormatError&) {
        throw ConfigLoaderError::unsupportedFormat(std::string(ConfigLoader::invalidJSON));
    }
}

// The pruned top level of a JSON text; an empty one is an empty map.
Value prunedJSONValue(std::string_view data) {
    std::optional<Value> pruned = ConfigLoader::pruneEmpty(parsedJSON(data));
    // Text that prunes to nothing, such as {} or {"a": ""}, gives an empty map instead of no
    // value, so decoding still gets a map.
    return pruned ? std::move(*pruned) : Value(ValueMap{});
}

// The dictionary of the first element of `list` under "mcx_preference_settings".
const ValueMap* mcxSettings(const ValueMap& entry, std::string_view list) {
    // A missing key, a value that is not an array, an empty array, a first element that is not a
    // map, or missing or non-map settings each give nullptr.
    const Value* value = entry.find(list);
    const ValueArray* array = value ? value->getArray() : nullptr;
    if (!array || array->empty())
        return nullptr;
    const ValueMap* first = array->front().getMap();
    const Value* settings = first ? first->find("mcx_preference_settings") : nullptr;
    return settings ? settings->getMap() : nullptr;
}

} // namespace

ConfigLoaderError ConfigLoaderError::unreadable(std::string path, std::string_view reason) {
    std::string text = "Cannot read file: " + path;
    // With a reason this gives "Cannot read file: <path> (<reason>)"; an empty reason leaves out
    // the parentheses.
    if (!reason.empty())
        text.append(" (").append(reason).append(")");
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

std::string ConfigLoader::tooLargeReason() {
    // The limit is shown in whole MiB, rounded down by integer division.
    return "larger than the " + std::to_string(maxFileBytes / (1024 * 1024)) + " MiB limit";
}

std::string ConfigLoader::nestingTooDeep() {
    return "nesting too deep (more than " + std::to_string(Value::maxDepth) + " levels)";
}

std::optional<ConfigLoader::FileContents> ConfigLoader::readFile(const std::filesystem::path& file,
                                                                 bool* tooLarge) {
    bool ignored = false;
    // `large` refers either to the caller's flag or to a local, so the body can set it without
    // checking; a null tooLarge is allowed.
    bool& large = tooLarge ? *tooLarge : ignored;
    large = false;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; fstat then turns away anything that is not a regular
    // file.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    // From here, every early return closes the descriptor.
    UniqueFd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The size is checked before anything is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > maxFileBytes) {
        large = true;
        return std::nullopt;
    }
    FileContents contents;
    // Owner and mode come from the same fstat of the opened descriptor, not from a second lookup
    // of the path.
    contents.owner = info.st_uid;
    contents.mode = info.st_mode;
    contents.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        // The file may have grown since it was measured.
        if (contents.bytes.size() + static_cast<std::size_t>(n) > maxFileBytes) {
            large = true;
            return std::nullopt;
        }
        contents.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
}

ConfigLoader::Loaded ConfigLoader::load(const std::filesystem::path& file) {
    bool tooLarge = false;
    std::optional<FileContents> contents = readFile(file, &tooLarge);
    if (!contents)
        throw ConfigLoaderError::unreadable(file.string(), tooLarge ? tooLargeReason() : std::string());
    // extension() includes the dot, which is dropped, and the rest is lowercased, so "a.JSON"
    // gives the hint "json".
    std::string extension = file.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    return load(contents->bytes, lowercased(extension));
}

ConfigLoader::Loaded ConfigLoader::load(std::string_view data, std::string_view hint) {
    // Only the first 64 bytes are looked at: the hint "json", or '{' as the first non-whitespace
    // byte there, selects JSON; 70 spaces before the '{' send the text to the property-list path.
    std::string_view head = data.substr(0, 64);
    std::size_t first = head.find_first_not_of(" \t\n\r");
    if (hint == "json" || (first != std::string_view::npos && head[first] == '{'))
        return decodeJSON(data);

    // A signed profile's content is parsed in place of the raw data; unsigned data is parsed as it
    // is.
    std::optional<std::string> content = unwrapSignedProfile(data);
    std::string_view plist = content ? std::string_view(*content) : data;
    Value root;
    try {
        root = parsePlist(plist);
    } catch (const ValueNestingError&) {
        throw ConfigLoaderError::unsupportedFormat(nestingTooDeep());
    } catch (const ValueFormatError&) {
        throw ConfigLoaderError::unsupportedFormat(std::string(notJSONOrPlist));
    }
    ValueMap* dictionary = root.getMap();
    // A property list whose root is not a dictionary is rejected with the same reason as one that
    // does not parse.
    if (!dictionary)
        throw ConfigLoaderError::unsupportedFormat(std::string(notJSONOrPlist));
    return load(std::move(*dictionary));
}

ConfigLoader::Loaded ConfigLoader::load(ValueMap dictionary) {
    const Value* type = dictionary.find("PayloadType");
    const std::string* typeText = type ? type->getText() : nullptr;
    // A profile needs both a PayloadContent key and the PayloadType "Configuration"; any other
    // dictionary is taken as a single document.
    if (dictionary.contains("PayloadContent") && typeText && *typeText == "Configuration") {
        std::vector<ConfigDocument> found;
        // The domains are dropped here; only the documents, in payload order, go to the merger.
        for (auto& [domain, document] : documents(dictionary))
            found.push_back(std::move(document));
        // This also covers a profile with a payload that is not a map, since documents() then
        // returns nothing.
        if (found.empty())
            throw ConfigLoaderError::noTallowickPayload();
        return ConfigMerger::combine(std::move(found));
    }
    // Tested before pruning: a blank "Title" still makes a dialog file.
    if (isSingleDialog(dictionary))
        return decodePlist(readDialog, std::move(dictionary));
    return decodePlist(readConfigDocument, std::move(dictionary));
}

std::vector<std::pair<std::string, ConfigDocument>> ConfigLoader::documents(const ValueMap& profile) {
    std::vector<std::pair<std::string, ConfigDocument>> found;
    const Value* content = profile.find("PayloadContent");
    const ValueArray* payloads = content ? content->getArray() : nullptr;
    if (!payloads)
        return found;
    // A single payload that is not a map makes the whole profile yield nothing, and this check
    // runs before any document is decoded.
    for (const Value& payload : *payloads)
        if (!payload.getMap())
            return found;

    for (const Value& payloadValue : *payloads) {
        const ValueMap& payload = *payloadValue.getMap();
        const Value* typeValue = payload.find("PayloadType");
        const std::string* typeText = typeValue ? typeValue->getText() : nullptr;
        // A missing or non-text PayloadType becomes an empty string, which matches neither branch,
        // so that payload is skipped.
        const std::string type = typeText ? *typeText : std::string();

        if (type == "com.apple.ManagedClient.preferences") {
            const Value* inner = payload.find("PayloadContent");
            const ValueMap* domains = inner ? inner->getMap() : nullptr;
            if (!domains)
                continue;
            for (const auto& [domain, entryValue] : *domains) {
                const ValueMap* entry = entryValue.getMap();
                if (!isTallowickDomain(domain) || !entry)
                    continue;
                // "Forced" settings win over "Set-Once", and only the first element of either list
                // is used.
                const ValueMap* settings = mcxSettings(*entry, "Forced");
                if (!settings)
                    settings = mcxSettings(*entry, "Set-Once");
                if (!settings)
                    continue;
                found.emplace_back(domain, decodePlist(readConfigDocument, *settings));
            }
        } else if (isTallowickDomain(type)) {
            ValueMap document;
            // Keys that start with "Payload" are left out; every other key is copied into a new
            // document.
            for (const auto& [key, value] : payload)
                if (!key.starts_with("Payload"))
                    document.appendNew(key, value);
            // Here the payload's own type is recorded as its domain.
            found.emplace_back(type, decodePlist(readConfigDocument, std::move(document)));
        }
    }
    return found;
}

ConfigLoader::Loaded ConfigLoader::decodeJSON(std::string_view data) {
    return decodeLoaded(prunedJSONValue(data));
}

Dialog ConfigLoader::decodeDialogJSON(std::string_view data) {
    Value pruned = prunedJSONValue(data);
    try {
        // Always decodes a dialog, whatever keys the top level has.
        return readDialog(Reader(pruned));
    } catch (const DecodingError& failure) {
        throw ConfigLoaderError::decoding(describe(failure));
    }
}

std::string ConfigLoader::prunedJSON(std::string_view data) {
    // Gives the JSON of the pruned value; text that prunes to nothing gives an empty map's JSON.
    return toJSON(prunedJSONValue(data));
}

std::optional<Value> ConfigLoader::pruneEmpty(const Value& value) {
    // Prunes a copy, so the caller's value stays as it was.
    return pruneEmpty(Value(value));
}

std::optional<Value> ConfigLoader::pruneEmpty(Value&& value) {
    if (!pruneInPlace(value))
        return std::nullopt;
    return std::move(value);
}

Value ConfigLoader::prunedDictionary(Value&& value) {
    std::optional<Value> pruned = pruneEmpty(std::move(value));
    // A pruned value that is not a map, such as a lone number, is replaced by an empty map, and so
    // is a value that prunes to nothing.
    if (pruned && pruned->getMap())
        return std::move(*pruned);
    return Value(ValueMap{});
}

std::string ConfigLoader::describe(const DecodingError& failure) {
    return failure.what();
}

std::optional<std::string> ConfigLoader::unwrapSignedProfile(std::string_view data) {
    return tallowick::unwrapSignedProfile(data);
}

bool ConfigLoader::isTallowickDomain(std::string_view domain) {
    constexpr std::string_view base = Identity::preferencesDomain;
    if (!domain.starts_with(base))
        return false;
    // The base domain matches on its own or when "." follows it: for a base "x.y", "x.y.z" matches
    // and "x.yz" does not.
    return domain.size() == base.size() || domain[base.size()] == '.';
}

} // namespace tallowick
