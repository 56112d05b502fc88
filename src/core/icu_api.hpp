#pragma once
// ICU is opened the first time a text needs full Unicode case mapping, not
// when the program starts: ASCII text (method names, host names, most file
// names) is mapped without it, so most commands never load ICU and its large
// data library. Internal to core/text.

#include <string>

#include <unicode/ustring.h>

namespace vorl_duvu::core::detail {

struct IcuApi {
    decltype(&::u_strFromUTF8WithSub) from_utf8;
    decltype(&::u_strToUTF8WithSub) to_utf8;
    decltype(&::u_strToUpper) to_upper;
    decltype(&::u_strToLower) to_lower;
};

// The shared object of the ICU the program was built against (its soname
// carries the major version, as do the function names).
std::string icu_library();

// Opens `library` and looks up the table. Throws Error naming the library
// when it cannot be opened or lacks a function.
IcuApi open_icu(const std::string& library);

// The process-wide table, opened once; the first failure is thrown again on
// every later call.
const IcuApi& icu();

}  // namespace vorl_duvu::core::detail
