#include "core/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/error.hpp"

namespace vorl_duvu::core {

std::string loader_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

void* open_library(const std::string& name, std::string_view what, std::string_view advice) {
    // Lazy binding: a library and those it brings have thousands of
    // functions we never call, and binding them all up front costs more than
    // most commands. A library that is missing still fails here, and every
    // function we call is looked up by find_function.
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        throw Error(fmt::format("cannot load the {} {}: {}; {}", what, name, loader_error(), advice));
    return handle;
}

void* find_function(void* library, const std::string& name, const char* symbol, std::string_view note) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) throw Error(fmt::format("{} has no {}{}: {}", name, symbol, note, loader_error()));
    return address;
}

}  // namespace vorl_duvu::core
