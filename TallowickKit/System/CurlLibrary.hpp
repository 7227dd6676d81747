#pragma once

// libcurl, opened on first use. Linked in, it would load with every program
// of the Kit together with the two dozen libraries it needs (two TLS
// stacks, Kerberos, LDAP, SSH) and their start-up work: about 4 MB of a
// daemon that may never download anything. Only media downloads and HTTPS
// reachability tests use it.
//
//     const CurlLibrary* curl = CurlLibrary::get();
//     if (!curl) ... // no libcurl on this machine: the transfer fails
//     CURL* handle = curl->easy_init();
//     curl->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
//
// The functions keep libcurl's names without the "curl_" prefix; they take
// what libcurl's take (setopt and getinfo are not type-checked here).

#include <curl/curl.h>

namespace tallowick {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;

    // The library, opened and globally initialised once, from any thread;
    // none when it cannot be opened or lacks a function.
    static const CurlLibrary* get();
};

} // namespace tallowick
