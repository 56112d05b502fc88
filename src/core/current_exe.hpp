#pragma once
// The path of the running executable, as the operating system reports it.

#include <filesystem>

namespace vorl_duvu::core {

// Throws Error with the operating system's text when the path cannot be read.
std::filesystem::path current_exe();

}  // namespace vorl_duvu::core
