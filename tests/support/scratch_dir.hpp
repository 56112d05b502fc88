#pragma once
// A fresh folder for one test, removed with the object unless kept.
//
//   vorl_duvu::test::ScratchDir dir("fakes-");
//   std::ofstream(dir.path() / "x") << "data";
//   dir.keep();  // leave it on disk to look at after a failure

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/temporary.hpp"

namespace vorl_duvu::test {

class ScratchDir {
public:
    // Created with mkdtemp under $TMPDIR (or /tmp) as "zuvu-test-<prefix>XXXXXX".
    explicit ScratchDir(std::string_view prefix = "");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Canonical, so paths the program prints compare equal to ours.
    const std::filesystem::path& path() const { return path_; }
    // Leaves the folder in place when this object goes away.
    void keep() { dir_.release(); }

private:
    core::fs::TempDir dir_;
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders, with the given mode.
void write_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The whole file; throws vorl_duvu::Error when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);
// Writes the proof of the folder `folder` into its lock file, as the
// program does when it makes a temporary folder: what a run that was killed
// leaves, keyed as a run whose configuration folder is `config_home`
// (XDG_CONFIG_HOME) is; this process's own when not given. Throws when the
// file system can give none.
void write_folder_proof(const std::filesystem::path& folder,
                        const std::optional<std::filesystem::path>& config_home = std::nullopt);

}  // namespace vorl_duvu::test
