#pragma once
// A fresh folder for one test, removed with the object unless kept.
//
//   vorl_duvu::test::ScratchDir dir("fakes-");
//   std::ofstream(dir.path() / "x") << "data";
//   dir.keep();  // leave it on disk to look at after a failure

#include <filesystem>
#include <string>
#include <string_view>

namespace vorl_duvu::test {

class ScratchDir {
public:
    // Created with mkdtemp under $TMPDIR (or /tmp) as "zuvu-test-<prefix>XXXXXX".
    explicit ScratchDir(std::string_view prefix = "");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Leaves the folder in place when this object goes away.
    void keep(bool on = true) { keep_ = on; }
    bool kept() const { return keep_; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

// Writes `bytes` to `path`, creating parent folders, with the given mode.
void write_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The whole file; throws std::runtime_error when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace vorl_duvu::test
