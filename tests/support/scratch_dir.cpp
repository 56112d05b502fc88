#include "support/scratch_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    stdfs::path base = (tmp && *tmp) ? tmp : "/tmp";
    std::string templ = (base / ("zuvu-test-" + std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    // Canonical, so paths the program prints compare equal to ours.
    path_ = stdfs::canonical(buf.data());
}

ScratchDir::~ScratchDir() {
    if (keep_ || path_.empty()) return;
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = stdfs::recursive_directory_iterator(path_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
    stdfs::remove_all(path_, ec);
}

void write_bytes(const stdfs::path& path, std::string_view bytes, unsigned mode) {
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("cannot write " + path.string());
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw std::runtime_error("cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path.string() + ": " + std::strerror(errno));
}

std::string read_bytes(const stdfs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace vorl_duvu::test
