#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallowick {

// A new random (version 4) UUID in its canonical upper-case text form:
// "1F0C93A7-5B2E-4C1D-9A8F-0123456789AB". Run identifiers, agent links and
// temporary script names all use it.
std::string randomUUID();

// Fills `bytes` from the kernel's random source.
void fillRandom(std::uint8_t* bytes, std::size_t count);

}  // namespace tallowick
