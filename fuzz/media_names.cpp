// Any text that parses as a URL gets a cache name that stays directly inside
// the cache directory (no "/", no NUL, no "." or ".." names), and its log
// form masks a password without losing the rest of the address. Any bytes
// sniff to one of the known extensions.
#include "TallowickKit/Media/MediaManager.hpp"

#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tallowick;
    static asio::io_context context;
    static const std::filesystem::path dir = "/nonexistent/tallowick-fuzz/Media";
    static const std::shared_ptr<MediaManager> cache = MediaManager::create(context.get_executor(), dir);
    static const std::set<std::string> extensions = {"png", "jpg", "gif", "pdf", "heic", "mp4", "bin"};

    if (!extensions.contains(MediaManager::sniffExtension(std::span(data, size))))
        std::abort();

    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<URL> url = URL::parse(text);
    if (!url)
        return 0;

    const std::filesystem::path path = cache->cachePath(*url);
    const std::string name = path.filename().string();
    if (path.parent_path() != dir || name.size() < 66 || name.find('\0') != std::string::npos ||
        name.find('/') != std::string::npos)
        std::abort();

    const std::string logged = redactedForLog(*url);
    const std::optional<std::string> userInfo = url->userInfo();
    const bool hasPassword = userInfo && userInfo->find(':') != std::string::npos;
    if (!hasPassword && logged != url->absoluteString())
        std::abort();
    if (hasPassword && logged.find(":***@") == std::string::npos)
        std::abort();
    (void)MediaManager::checkPolicy(*url, Branding{});
    return 0;
}
