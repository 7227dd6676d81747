#pragma once

#include "TallowickKit/Platform/SignedProfile.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

// The "PayloadIdentifier" of every installed configuration profile: each
// regular file of dir, read as an XML or binary property list, unwrapped
// first when it is signed. Files that cannot be read, are too large, carry a
// signature that does not verify or have no identifier are left out; a
// missing folder gives an empty list. In file-name order.
std::vector<std::string> readInstalledProfileIdentifiers(const std::string& dir);

// The top-level "PayloadIdentifier" text of one profile file's contents.
std::optional<std::string> profileIdentifier(std::string_view contents);

} // namespace tallowick
