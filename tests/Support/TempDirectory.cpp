/*
 * Makes a fresh folder with mkdtemp below $TMPDIR, or below /tmp when that is unset or empty,
 * writes files into it with a chosen mode, and deletes the folder with all its contents when the
 * object is destroyed.
 */
#include "Support/TempDirectory.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace tallowick::test {

TempDirectory::TempDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp fills in the six trailing X's in place, so once it succeeds this buffer holds the
    // folder's path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    // Removal errors go into this code and are ignored rather than thrown from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDirectory::write(const std::string& name, const std::string& text, unsigned mode) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + file.string());
    }
    ::chmod(file.c_str(), mode);
    return file;
}

} // namespace tallowick::test
