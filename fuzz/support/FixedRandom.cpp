// Random bytes are the same on every call in the fuzz targets (dialogs
// without an ID get a random one), so a run from a fixed seed explores the
// same inputs each time and a saved input fails again when replayed alone.
// The kit is linked statically, so this definition wins over the C library's.

#include <sys/random.h>

#include <cstddef>

extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int /*flags*/)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i * 151 + 7);
    return static_cast<ssize_t>(length);
}
