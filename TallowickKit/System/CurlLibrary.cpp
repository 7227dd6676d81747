#include "TallowickKit/System/CurlLibrary.hpp"

#include <dlfcn.h>

namespace tallowick {

namespace {

template <typename Function>
bool find(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

} // namespace

const CurlLibrary* CurlLibrary::get()
{
    // Opened once and never closed: libcurl's TLS stacks keep state for the
    // life of the process.
    static const CurlLibrary* const loaded = []() -> const CurlLibrary* {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        static CurlLibrary curl;
        decltype(&::curl_global_init) globalInit = nullptr;
        const bool complete = find(library, "curl_global_init", globalInit) &&
                              find(library, "curl_easy_init", curl.easy_init) &&
                              find(library, "curl_easy_setopt", curl.easy_setopt) &&
                              find(library, "curl_easy_perform", curl.easy_perform) &&
                              find(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                              find(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                              find(library, "curl_easy_strerror", curl.easy_strerror) &&
                              find(library, "curl_url", curl.url) && find(library, "curl_url_set", curl.url_set) &&
                              find(library, "curl_url_get", curl.url_get) &&
                              find(library, "curl_url_cleanup", curl.url_cleanup) && find(library, "curl_free", curl.free);
        if (!complete || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return nullptr;
        return &curl;
    }();
    return loaded;
}

} // namespace tallowick
