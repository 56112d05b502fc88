#pragma once
// libcurl is opened the first time a request needs it, not when the program
// starts: the version line, help, usage errors and local commands never pay
// for loading it and the twenty-odd libraries it brings. Every libcurl
// function the client calls goes through this table. Internal to
// src/client/.

#include <curl/curl.h>

namespace vorl_duvu::client::detail {

// The shared object opened: a stable ABI, so the versioned name.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
};

// The table, the library opened and every function looked up on the first
// call (from any thread); later calls return the same table. Throws Error
// "Failed to build HTTP client" naming the library (and the function, when
// one is missing) when it cannot be opened; every later call throws the same.
const CurlApi& curl();

}  // namespace vorl_duvu::client::detail
