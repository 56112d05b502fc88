#include "core/icu_api.hpp"

#include <fmt/format.h>
#include <unicode/uvernum.h>

#include "core/error.hpp"
#include "core/shared_library.hpp"

namespace vorl_duvu::core::detail {

// ICU renames every function with its version (u_strToUpper is a macro for
// u_strToUpper_72): the expanded name is the symbol to look up.
#define ZUVU_ICU_NAME(name) ZUVU_ICU_QUOTE(name)
#define ZUVU_ICU_QUOTE(name) #name

std::string icu_library() { return fmt::format("libicuuc.so.{}", U_ICU_VERSION_MAJOR_NUM); }

IcuApi open_icu(const std::string& library) {
    // Never closed: the table lives until exit.
    void* handle = open_library(library, "Unicode library", fmt::format("install ICU {}", U_ICU_VERSION_MAJOR_NUM));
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
    return open_once<IcuApi>([] { return open_icu(icu_library()); });
}

}  // namespace vorl_duvu::core::detail
