#pragma once

// A private folder for one test (mode 0700, below $TMPDIR or /tmp), removed
// with everything in it when the object goes.

#include <filesystem>
#include <string>

namespace tallowick::test {

class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "tallowick-test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `text` to the file `name` below the folder (folders made as
    // needed) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text, unsigned mode = 0644) const;

private:
    std::filesystem::path path_;
};

} // namespace tallowick::test
