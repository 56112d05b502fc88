#pragma once
// Libraries opened on first use instead of at start-up (libcurl, ICU,
// libcrypto): opening one for good and looking up its functions, with errors
// that name the library and carry the loader's own reason.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorl_duvu::core {

// The loader's reason for the last dlopen or dlsym that failed.
std::string loader_error();

// Opens `name` (found where the system looks for libraries) with lazy
// binding, never to be closed. Throws Error "cannot load the <what> <name>:
// <reason>; <advice>".
void* open_library(const std::string& name, std::string_view what, std::string_view advice);

// The address of the function `symbol` of `library`. Throws Error "<name>
// has no <symbol><note>: <reason>".
void* find_function(void* library, const std::string& name, const char* symbol, std::string_view note);

// Sets `slot` to the function `symbol` of `library`, as find_function.
template <class F>
void look_up(void* library, const std::string& name, const char* symbol, F& slot, std::string_view note = {}) {
    slot = reinterpret_cast<F>(find_function(library, name, symbol, note));
}

// The process-wide table `open` builds, built on the first call (safe from
// any thread); its first failure is thrown again on every later call.
template <class Api>
const Api& open_once(Api (*open)()) {
    static std::once_flag once;
    static Api api{};
    static std::optional<std::string> failure;
    std::call_once(once, [open] {
        try {
            api = open();
        } catch (const Error& e) {
            failure = e.message();
        }
    });
    if (failure) throw Error(*failure);
    return api;
}

}  // namespace vorl_duvu::core
