#include "client/curl_api.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"

namespace vorl_duvu::client::detail {

namespace {

// Test seam: another library name to open in place of libcurl's, so a test
// can see the answer when it is missing. A bare file name only: it is found
// where the system looks for libraries, never at a path the environment
// chooses.
constexpr const char* kLibraryTestEnv = "ZUVU_TEST_LIBCURL";

std::string library_name() {
    const char* seam = std::getenv(kLibraryTestEnv);
    if (seam != nullptr && *seam != '\0' && std::string_view(seam).find('/') == std::string_view::npos) return seam;
    return kCurlLibrary;
}

std::string last_dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

template <class F>
void look_up(void* library, const std::string& name, const char* symbol, F& slot) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr)
        throw Error(fmt::format("{} has no {} (libcurl 7.68 or later is needed): {}", name, symbol, last_dl_error()));
    slot = reinterpret_cast<F>(address);
}

CurlApi load() {
    const std::string name = library_name();
    // Never closed: handles and the process-wide set-up live until exit.
    // Lazy binding: the twenty-odd libraries libcurl brings have thousands of
    // functions a request never calls, and binding them all up front cost
    // more than the request itself. A library that is missing still fails
    // here, and every function we call is looked up below.
    void* library = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        throw Error(
            fmt::format("cannot load the HTTP library {}: {}; install libcurl (7.68 or later)", name, last_dl_error()));
    CurlApi api{};
#define ZUVU_CURL_LOOK_UP(member) look_up(library, name, "curl_" #member, api.member)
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
    ZUVU_CURL_LOOK_UP(multi_setopt);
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
    static std::once_flag once;
    static CurlApi api{};
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        try {
            api = load();
        } catch (const Error& e) {
            failure = e.message();
        }
    });
    if (failure) {
        Error e(*failure);
        e.context("Failed to build HTTP client");
        throw e;
    }
    return api;
}

}  // namespace vorl_duvu::client::detail
