/*
 * Extracts configuration-profile identifiers with libplist. Contents starting with byte 0x30 are
 * first passed to `unwrapSignedProfile`, and a failed unwrap drops the file. The remaining bytes
 * are parsed as a property list whose root must be a dictionary with a string "PayloadIdentifier".
 * The directory reader applies this to each listed entry in sorted name order.
 */
#include "TallowickKit/Platform/InstalledProfiles.hpp"

#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/Platform/SignedProfile.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

namespace tallowick {

namespace {

// Profiles are capped at 16 MiB instead of the 1 MiB default.
constexpr std::size_t profileFileLimit = 16 * 1024 * 1024;

struct ProfilePlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

} // namespace

std::optional<std::string> profileIdentifier(std::string_view contents) {
    std::string unwrapped;
    if (!contents.empty() && static_cast<unsigned char>(contents.front()) == 0x30) {
        auto inner = unwrapSignedProfile(contents);
        if (!inner) return std::nullopt;
        unwrapped = std::move(*inner);
        contents = unwrapped;
    }
    // `plist_from_memory` takes a 32-bit length, so larger contents are rejected before the cast.
    if (contents.empty() || contents.size() > UINT32_MAX) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(contents.data(), static_cast<uint32_t>(contents.size()), &raw);
    // The root is owned here and freed on every return. `item` and the string pointer are borrowed
    // from it and are used only before it is freed.
    std::unique_ptr<void, ProfilePlistFree> root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root.get(), "PayloadIdentifier");
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text) return std::nullopt;
    // The length comes from the plist, so the copy is not cut at an embedded zero byte.
    return std::string(text, static_cast<std::size_t>(length));
}

std::vector<std::string> readInstalledProfileIdentifiers(const std::string& dir) {
    std::vector<std::string> identifiers;
    auto names = listDirectory(dir);
    if (!names) return identifiers;
    for (const std::string& name : *names) {
        // Subfolders and other non-regular entries fail `readSmallFile` and are skipped.
        auto contents = readSmallFile(dir + "/" + name, profileFileLimit);
        if (!contents) continue;
        if (auto identifier = profileIdentifier(*contents)) identifiers.push_back(std::move(*identifier));
    }
    return identifiers;
}

} // namespace tallowick
