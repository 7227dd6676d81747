#pragma once

// Replacing a file so that a reader, or a crash at any point, finds either
// the old content or the new one whole, and never a file with looser
// permissions than asked for: the bytes go to a new temporary file in the
// same directory, created private and given its mode before it is filled,
// which is synchronised to disk and then renamed over the target.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace tallowick {

// Whether the file reaches the disk before the call returns, or may stay
// in memory until the system writes it: for a file that means nothing once
// the machine has restarted, which a program that ends (or is killed)
// still leaves whole.
enum class FileSync { toDisk, byTheSystem };

// Throws tallowick::Error ("Cannot write <path>: <reason>") when the file
// cannot be replaced; the target is then unchanged and no temporary file
// is left behind.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                         FileSync sync = FileSync::toDisk);

}  // namespace tallowick
