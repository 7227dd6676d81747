#pragma once

// Helpers for tests of the machine readers: temporary file trees, fixture
// paths, and running a check inside a private mount namespace so that files
// logind or the user database read can be replaced for that check only.

#include "Support/Namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallowick::testing {

inline std::string machineFixture(const std::string& name) {
    return std::string(TALLOWICK_FIXTURES) + "/machine/" + name;
}

// A directory below the system's temporary folder, removed with its contents.
class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-machine-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes a file (making its folders) and returns its full path.
    std::string write(const std::string& relative, const std::string& contents) const {
        const std::filesystem::path file = path(relative);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
        return file.string();
    }
    std::string makeDirectory(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
        return path(relative);
    }
    void symlink(const std::string& target, const std::string& relative) const {
        const std::filesystem::path link = path(relative);
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(target, link);
    }

private:
    std::string root_;
};

} // namespace tallowick::testing
