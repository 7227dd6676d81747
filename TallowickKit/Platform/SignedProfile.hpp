#pragma once

// The signature check of signed (CMS) configuration profiles, in process.
// OpenSSL is opened when the first signed profile is read, not linked: most
// runs of the command-line tool never meet one, and every start would pay
// for loading and relocating the library.
//
//     if (std::optional<std::string> content = unwrapSignedProfile(bytes)) ...

#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// The content of a signed (CMS) profile when its signature verifies against
// the certificate it carries; none otherwise, and none when OpenSSL cannot be
// opened. No trust chain is checked. Input that does not start like a DER
// envelope (a SEQUENCE, 0x30) is none at once, without opening OpenSSL.
std::optional<std::string> unwrapSignedProfile(std::string_view contents);

} // namespace tallowick
