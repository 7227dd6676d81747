// The configuration loader over arbitrary bytes: the first byte picks the
// hint, the rest is the file. Every outcome is a Loaded value or a
// ConfigLoaderError; a document that loads is merged and validated too.

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigMerger.hpp"
#include "TallowickKit/Config/ConfigValidator.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallowick;
    static constexpr std::string_view hints[] = {"", "json", "plist", "mobileconfig"};
    if (size == 0)
        return 0;
    std::string_view hint = hints[data[0] % 4];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        ConfigLoader::Loaded loaded = ConfigLoader::load(bytes, hint);
        if (const Dialog* dialog = std::get_if<Dialog>(&loaded)) {
            Configuration config = Configuration::empty();
            (void)ConfigValidator::validate(*dialog, config);
        } else {
            ConfigSource source{"com.copperfen.Tallowick", "/fuzz", true};
            (void)ConfigMerger::merge({{source, std::get<ConfigDocument>(loaded)}});
        }
    } catch (const ConfigLoaderError&) {
    }
    return 0;
}
