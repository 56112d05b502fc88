#pragma once
// Refusing package tarballs that could write outside the folder they are
// unpacked into, checked on the listings of the system's tar before anything
// is extracted.

#include <filesystem>
#include <string_view>

namespace vorl_duvu::core::archive_safety {

// True for a member name or link target that is absolute, starts with "~",
// contains a ".." piece or a NUL byte. The empty text is safe.
bool is_unsafe_archive_path(std::string_view path);

// Lists the gzip tarball twice with tar and throws Error when a member or a
// link could reach outside the extraction folder, or when a member is a
// device, FIFO or socket or carries setuid/setgid bits. Writes nothing.
void assert_safe_archive(const std::filesystem::path& archive);

}  // namespace vorl_duvu::core::archive_safety
