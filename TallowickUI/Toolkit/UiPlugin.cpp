/*
 * Finds a plugin library by name, opens it and runs its named entry function once per process. The
 * outcome is remembered per name, so a later call returns it at once, success or failure, without
 * trying again.
 */
#include "TallowickUI/Toolkit/UiPlugin.hpp"

#include "TallowickKit/System/InstalledLayout.hpp"
#include "TallowickUI/Presenter/UiLog.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <system_error>

namespace tallowick {
namespace {

// Prefers lib/tallowick under the parent of the executable's folder: /opt/x/bin/agent gives
// /opt/x/lib/tallowick/libNAME.so. If /proc/self/exe cannot be read, or no file is there, it falls
// back to the installation prefix without checking that the file exists.
std::filesystem::path pluginFile(const std::string& name) {
    const std::string file = "lib" + name + ".so";
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::path beside = self.parent_path().parent_path() / "lib" / "tallowick" / file;
        if (std::filesystem::exists(beside, error))
            return beside;
    }
    return InstalledLayout::current().prefix / "lib" / "tallowick" / file;
}

} // namespace

bool UiPlugin::load(const std::string& name, const std::string& entry) {
    static std::map<std::string, bool> loaded;
    if (const auto it = loaded.find(name); it != loaded.end())
        return it->second;
    bool ready = false;
    const std::filesystem::path path = pluginFile(name);
    // Stays loaded for the life of the process: Qt keeps its types.
    if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (auto start = reinterpret_cast<void (*)()>(::dlsym(library, entry.c_str()))) {
            start();
            ready = true;
        }
    }
    if (!ready) {
        // When dlsym found the library but gave a null entry, dlerror may have nothing to report,
        // so the message names the missing entry instead.
        const char* reason = ::dlerror();
        logUIError("Cannot load " + path.string() + ": " + (reason ? reason : "no " + entry));
    }
    loaded.emplace(name, ready);
    return ready;
}

} // namespace tallowick
