#include "client/curl_api.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <string>

#include "core/crypto_api.hpp"
#include "core/error.hpp"
#include "core/shared_library.hpp"

namespace vorl_duvu::client::detail {

namespace {

// Test seam: another library name to open in place of libcurl's, so a test
// can see the answer when it is missing. A bare file name only: it is found
// where the system looks for libraries, never at a path the environment
// chooses.
constexpr const char* kLibraryTestEnv = "ZUVU_TEST_LIBCURL";

constexpr const char* kTlsLibraryHint = "libgnutls.so.30";

std::string library_name() {
    const char* seam = std::getenv(kLibraryTestEnv);
    if (seam != nullptr && *seam != '\0' && std::string_view(seam).find('/') == std::string_view::npos) return seam;
    return kCurlLibrary;
}

CurlApi load() {
    const std::string name = library_name();
    // libcurl brings two large TLS libraries (libcrypto for its own TLS,
    // GnuTLS through RTMP on common builds) whose thousands of references to
    // their own functions bind fastest when they are found early. Opened
    // first, alone and global, they come right after the program's own
    // libraries instead of behind the twenty-odd libcurl brings: about a
    // seventh of the whole load. Hints only: what cannot be opened is left
    // to libcurl's own load.
    for (const std::string& hint : {core::detail::crypto_library(), std::string(kTlsLibraryHint)})
        (void)dlopen(hint.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    // Never closed: handles and the process-wide set-up live until exit.
    void* library = core::open_library(name, "HTTP library", "install libcurl (7.68 or later)");
    CurlApi api{};
#define ZUVU_CURL_LOOK_UP(member) \
    core::look_up(library, name, "curl_" #member, api.member, " (libcurl 7.68 or later is needed)")
    ZUVU_CURL_LOOK_UP(global_init);
    ZUVU_CURL_LOOK_UP(free);
    ZUVU_CURL_LOOK_UP(easy_init);
    ZUVU_CURL_LOOK_UP(easy_cleanup);
    ZUVU_CURL_LOOK_UP(easy_reset);
    ZUVU_CURL_LOOK_UP(easy_setopt);
    ZUVU_CURL_LOOK_UP(easy_getinfo);
    ZUVU_CURL_LOOK_UP(easy_strerror);
    ZUVU_CURL_LOOK_UP(multi_init);
    ZUVU_CURL_LOOK_UP(multi_cleanup);
    ZUVU_CURL_LOOK_UP(multi_add_handle);
    ZUVU_CURL_LOOK_UP(multi_remove_handle);
    ZUVU_CURL_LOOK_UP(multi_perform);
    ZUVU_CURL_LOOK_UP(multi_poll);
    ZUVU_CURL_LOOK_UP(multi_wakeup);
    ZUVU_CURL_LOOK_UP(multi_info_read);
    ZUVU_CURL_LOOK_UP(multi_strerror);
    ZUVU_CURL_LOOK_UP(share_init);
    ZUVU_CURL_LOOK_UP(share_cleanup);
    ZUVU_CURL_LOOK_UP(share_setopt);
    ZUVU_CURL_LOOK_UP(slist_append);
    ZUVU_CURL_LOOK_UP(slist_free_all);
    ZUVU_CURL_LOOK_UP(url);
    ZUVU_CURL_LOOK_UP(url_cleanup);
    ZUVU_CURL_LOOK_UP(url_set);
    ZUVU_CURL_LOOK_UP(url_get);
#undef ZUVU_CURL_LOOK_UP
    return api;
}

}  // namespace

const CurlApi& curl() {
    try {
        return core::open_once<CurlApi>(load);
    } catch (Error& e) {
        e.context("Failed to build HTTP client");
        throw;
    }
}

}  // namespace vorl_duvu::client::detail
