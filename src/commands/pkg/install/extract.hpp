#pragma once
// Unpacking a checked package tarball with the system's tar.

#include <filesystem>
#include <string>
#include <vector>

namespace vorl_duvu::commands::pkg::install {

// Whether the system's tar is GNU tar; asked once per process ("--version").
bool tar_is_gnu();
// Asks it now, in the background, where tar is about to be needed: the
// answer is then ready, or nearly, when tar_is_gnu wants it.
void start_asking_tar();

// The argument vector of the extraction: tar xzf ARCHIVE -C FOLDER
// --no-same-owner --no-same-permissions, plus --warning=no-unknown-keyword for
// GNU tar. Files never get the archive's owners, and modes pass through the
// umask even when we run as root: a "./" member with mode 0777 must not make
// the extraction folder world-writable (execute bits are kept).
std::vector<std::string> extraction_argv(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                         bool gnu);

// Runs the extraction with tar's error output shared with ours, and its
// standard output too unless `discard_stdout` (JSON mode, where that stream
// belongs to the envelope). Throws Error when tar cannot be started or does
// not exit with status 0.
void extract_tarball(const std::filesystem::path& archive, const std::filesystem::path& folder, bool discard_stdout);
// The same for the tarball open at `archive_fd`, given as tar's standard
// input and named to it as the file it is (tar reads a named file whole,
// from its start): the file that was checked, whatever its name holds by
// now; and into the folder open at `folder_fd`, which tar runs in: the
// folder that was proved, whatever stands at its name (`folder`, for
// messages) by now.
void extract_tarball(int archive_fd, int folder_fd, const std::filesystem::path& folder, bool discard_stdout);

}  // namespace vorl_duvu::commands::pkg::install
