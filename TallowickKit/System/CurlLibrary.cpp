/*
 * Opens libcurl at run time, resolves every function CurlLibrary holds and runs curl_global_init
 * once. Every caller of get then shares either that one table or the same null.
 */
#include "TallowickKit/System/CurlLibrary.hpp"

#include "TallowickKit/System/SharedLibrary.hpp"

namespace tallowick {

const CurlLibrary* CurlLibrary::get()
{
    // Opened once and never closed: libcurl's TLS stacks keep state for the
    // life of the process.
    static const CurlLibrary* const loaded = []() -> const CurlLibrary* {
        // RTLD_NOW resolves the library's symbols while it loads, so a library that cannot be
        // bound fails here.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        // The table is static so that the returned pointer outlives the lambda. The static
        // initialisation around the lambda runs it once, even with concurrent callers.
        static CurlLibrary curl;
        decltype(&::curl_global_init) globalInit = nullptr;
        const bool complete = findFunction(library, "curl_global_init", globalInit) &&
                              findFunction(library, "curl_easy_init", curl.easy_init) &&
                              findFunction(library, "curl_easy_setopt", curl.easy_setopt) &&
                              findFunction(library, "curl_easy_perform", curl.easy_perform) &&
                              findFunction(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                              findFunction(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                              findFunction(library, "curl_easy_strerror", curl.easy_strerror) &&
                              findFunction(library, "curl_url", curl.url) &&
                              findFunction(library, "curl_url_set", curl.url_set) &&
                              findFunction(library, "curl_url_get", curl.url_get) &&
                              findFunction(library, "curl_url_cleanup", curl.url_cleanup) &&
                              findFunction(library, "curl_free", curl.free);
        // curl_global_init is looked up only to run here. After a failed lookup or init, get gives
        // null for the rest of the process.
        if (!complete || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return nullptr;
        return &curl;
    }();
    return loaded;
}

} // namespace tallowick
