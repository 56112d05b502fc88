#include "core/icu_api.hpp"

#include <dlfcn.h>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <unicode/uvernum.h>

#include "core/error.hpp"

namespace vorl_duvu::core::detail {

namespace {

// ICU renames every function with its version (u_strToUpper is a macro for
// u_strToUpper_72): the expanded name is the symbol to look up.
#define ZUVU_ICU_NAME(name) ZUVU_ICU_QUOTE(name)
#define ZUVU_ICU_QUOTE(name) #name

std::string last_dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

template <class F>
void look_up(void* library, const std::string& name, const char* symbol, F& slot) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) throw Error(fmt::format("{} has no {}: {}", name, symbol, last_dl_error()));
    slot = reinterpret_cast<F>(address);
}

}  // namespace

std::string icu_library() { return fmt::format("libicuuc.so.{}", U_ICU_VERSION_MAJOR_NUM); }

IcuApi open_icu(const std::string& library) {
    // Never closed: the table lives until exit.
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        throw Error(fmt::format("cannot load the Unicode library {}: {}; install ICU {}", library, last_dl_error(),
                                U_ICU_VERSION_MAJOR_NUM));
    IcuApi api{};
    look_up(handle, library, ZUVU_ICU_NAME(u_strFromUTF8WithSub), api.from_utf8);
    look_up(handle, library, ZUVU_ICU_NAME(u_strToUTF8WithSub), api.to_utf8);
    look_up(handle, library, ZUVU_ICU_NAME(u_strToUpper), api.to_upper);
    look_up(handle, library, ZUVU_ICU_NAME(u_strToLower), api.to_lower);
    return api;
}

#undef ZUVU_ICU_QUOTE
#undef ZUVU_ICU_NAME

const IcuApi& icu() {
    static std::once_flag once;
    static IcuApi api{};
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        try {
            api = open_icu(icu_library());
        } catch (const Error& e) {
            failure = e.message();
        }
    });
    if (failure) throw Error(*failure);
    return api;
}

}  // namespace vorl_duvu::core::detail
