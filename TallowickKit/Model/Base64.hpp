#pragma once

#include "TallowickKit/Model/Value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// Standard base64 (RFC 4648, alphabet "A-Za-z0-9+/", "=" padding), written
// here because library decoders tolerate blanks and missing padding.

// Encodes with padding and without line breaks.
std::string base64Encode(const Bytes& bytes);

// Decodes strictly: the length is a multiple of 4, padding only at the end
// (at most two "="), no other character. Anything else gives nothing.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tallowick
