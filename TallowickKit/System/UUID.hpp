#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowick {

// A new random (version 4) UUID in its canonical upper-case text form:
// "1F0C93A7-5B2E-4C1D-9A8F-0123456789AB". Run identifiers, agent links and
// temporary script names all use it.
std::string randomUUID();

// Whether `text` is a run identifier as the daemon makes them: a UUID in
// upper-case text (8-4-4-4-12 hexadecimal digits), as randomUUID writes
// it. Nothing else may name a run's file, or a run an agent still shows.
bool isRunIdentifier(std::string_view text);

// Fills `bytes` from the kernel's random source.
void fillRandom(std::uint8_t* bytes, std::size_t count);

}  // namespace tallowick
