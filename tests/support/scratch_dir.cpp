/*
 * Gives a test a temporary folder and the helpers that fill it. The folder belongs to dir_, and
 * the destructor here only prepares the tree, since members are destroyed after its body has run.
 * The file helpers throw on failure, so a test does not go on with a broken fixture.
 */
#include "support/scratch_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

// path_ is computed from dir_, so dir_ must stay declared first.
ScratchDir::ScratchDir(std::string_view prefix)
    : dir_("zuvu-test-" + std::string(prefix)), path_(stdfs::canonical(dir_.path())) {}

ScratchDir::~ScratchDir() {
    if (dir_.path().empty()) return;  // kept
    // Tests may leave folders without write or search permission behind;
    // open them up so the removal gets everything.
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    // A folder is opened only when the iterator advances past its entry, so the permissions added
    // in the loop body come in time to descend into it.
    for (auto it = stdfs::recursive_directory_iterator(path_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory and permissions both follow links; without the symlink test, a link to a
        // folder would change the mode of a folder outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
}

void write_bytes(const stdfs::path& path, std::string_view bytes, unsigned mode) {
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw std::runtime_error("cannot write " + path.string());
    }
    // Set explicitly because the mode a file is created with is cut by the umask, and an existing
    // file keeps its old one.
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path.string() + ": " + std::strerror(errno));
}

std::string read_bytes(const stdfs::path& path) { return core::fs::read_file(path); }

void write_folder_proof(const stdfs::path& folder, const std::optional<stdfs::path>& config_home) {
    const core::fs::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied, since setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    if (config_home) ::setenv("XDG_CONFIG_HOME", config_home->c_str(), 1);
    const auto proof = dir.valid() ? core::fs::folder_proof(dir.get()) : std::nullopt;
    // A variable that was unset before is removed again rather than left as an empty string.
    if (config_home && old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else if (config_home)
        ::unsetenv("XDG_CONFIG_HOME");
    if (!proof) throw std::runtime_error("no folder proof for " + folder.string());
    write_bytes(folder / core::fs::kFolderLock, *proof, 0600);
}

}  // namespace vorl_duvu::test
