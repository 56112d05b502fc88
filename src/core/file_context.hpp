#pragma once
// The context lines that name the file a failed write or replacement was
// about: "writing {path}" and "replacing {path}". They only add to an error
// that already happened; the printed chain then reads
// "writing /x/zuvu-zuzi.new: Permission denied".
//
//   core::writing_context(target, [&] { write_whole(target, bytes); });
//   core::replacing_context(exe, [&] { rename_over(fresh, exe); });

#include <filesystem>
#include <utility>

#include "core/error.hpp"

namespace vorl_duvu::core {

template <class Fn>
decltype(auto) writing_context(const std::filesystem::path& path, Fn&& fn) {
    return with_context("writing " + path.string(), std::forward<Fn>(fn));
}

template <class Fn>
decltype(auto) replacing_context(const std::filesystem::path& path, Fn&& fn) {
    return with_context("replacing " + path.string(), std::forward<Fn>(fn));
}

}  // namespace vorl_duvu::core
